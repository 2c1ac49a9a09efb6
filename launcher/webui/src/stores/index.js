// The registry of stores, created in this order when the page loads.
import Core from './CoreStore.js';
import Page from './PageStore.js';
import Product from './ProductStore.js';
import Session from './SessionStore.js';
import { VisorAlertStore as VisorAlert, NotifyErrorModalStore as NotifyErrorModal } from './QueueStores.js';
import Nav from './NavStore.js';
import GlobalSettings from './GlobalSettingsStore.js';
import LegalDoc from './LegalDocStore.js';
import I18n from './I18nStore.js';
import Drawer from './DrawerStore.js';
import ProductSocial from './ProductSocialStore.js';
import OperationManager from './OperationManagerStore.js';
import Modal from './ModalStore.js';
import SecureConnection from './SecureConnectionStore.js';
import {
  EulaModalStore as EulaModal, InstallOptionsStore as InstallOptions, ProductOptionsStore as ProductOptions,
  ProductLegalDocsStore as ProductLegalDocs, SystemRequirementsModalStore as SystemRequirementsModal,
} from './GameModalStores.js';

const Stores = {
  Core, Page, Product, Session, VisorAlert, NotifyErrorModal, Nav, GlobalSettings, LegalDoc, ProductLegalDocs, I18n,
  Drawer, ProductSocial, InstallOptions, ProductOptions, EulaModal, OperationManager, Modal, SecureConnection,
  SystemRequirementsModal,
};
export default Stores;
