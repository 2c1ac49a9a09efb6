// The registry of action creators.
import { VisorAlert, NotifyErrorModal } from './AlertActions.js';
import Core from './CoreActions.js';
import Session from './SessionActions.js';
import SecureConnection from './SecureConnectionActions.js';
import Product from './ProductActions.js';
import Games from './GamesActions.js';
import OperationManager from './OperationManagerActions.js';
import App from './AppActions.js';

const Actions = { VisorAlert, NotifyErrorModal, Core, Session, SecureConnection, Product, Games, OperationManager, App };
export default Actions;
