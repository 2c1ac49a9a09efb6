import keyMirror from './keyMirror.js';

export const Core = keyMirror([
  'CORE_GLOBAL_SETTINGS_MODAL_SHOW', 'CORE_GLOBAL_SETTINGS_MODAL_HIDE', 'CORE_GLOBAL_SETTINGS_SAVE_SUCCESS',
  'SESSION_DESTROY_MODAL_SHOW', 'SESSION_DESTROY_MODAL_HIDE', 'ABOUT_MODAL_VISIBLE', 'ABOUT_MODAL_HIDDEN',
  'TOGGLED_CLIENT_VISIBILITY', 'TOGGLED_CLIENT_WINDOW_STATE', 'RECEIVED_CLIENT_TITLE',
  'SECURE_CONNETION_MODAL_OPENED', 'SECURE_CONNETION_MODAL_CLOSED', 'RECEIVED_CONNETION_STATUS',
  'BEGIN_DIAGNOSTIC_TEST', 'END_DIAGNOSTIC_TEST', 'RECEIEVE_DIAGNOSTIC_TEST_PROGRESS',
  'DIAGNOSTIC_TEST_FAILURE', 'DIAGNOSTIC_TEST_SUCCESS', 'RECEIVED_LAUNCHER_CONFIG',
]);
export const Drawer = keyMirror(['DRAWER_TOGGLE', 'DRAWER_UPDATE_PRODUCTS']);
export const EulaModal = keyMirror(['EULA_MODAL_SET_ACCEPTANCE']);
export const Game = keyMirror([
  'FETCH_GAMES_SUCCESS', 'FETCH_SELECTED_GAME_SUCCESS', 'FETCH_GAME_NEWS_SUCCESS', 'FETCH_GAME_NEWS_FAILURE',
  'FETCH_GAME_DATA_SUCCESS', 'FETCH_GAME_DATA_FAILURE', 'FETCH_GAME_SERVER_STATUS_SUCCESS', 'UPDATED_PRELOAD_COUNTDOWN_TIMER',
]);
export const GlobalSettings = keyMirror([
  'GLOBAL_SETTINGS_SHOW_MODAL', 'GLOBAL_SETTINGS_HIDE_MODAL', 'GLOBAL_SETTINGS_SAVE_SUCCESS',
  'GLOBAL_SETTINGS_SAVE_PROCESSING', 'GLOBAL_SETTINGS_SAVE_FAILURE',
]);
export const I18n = keyMirror(['I18N_LANGUAGE_CHANGED']);
export const InstallOptions = keyMirror([
  'INSTALL_OPTIONS_SET_DESKTOP_SHORTCUT', 'INSTALL_OPTIONS_SET_START_MENU_SHORTCUT', 'INSTALL_OPTIONS_RESET',
  'INSTALL_OPTIONS_SHOW_BROWSE_FOLDER', 'INSTALL_OPTIONS_HIDE_BROWSE_FOLDER',
]);
export const LegalDoc = keyMirror(['LEGAL_DOC_SHOW_NEXT', 'LEGAL_DOC_TOGGLE_ACCEPTANCE']);
export const Modal = keyMirror(['MODAL_SET_CURRENT']);
export const Nav = keyMirror(['LOGO_MENU_VISIBLE', 'LOGO_MENU_HIDDEN', 'LOGO_MENU_ANIMATING']);
export const NotifyErrorModal = keyMirror(['NOTIFY_ERROR_MODAL_ENQUEUE', 'NOTIFY_ERROR_MODAL_DEQUEUE']);
export const VisorAlert = keyMirror(['VISOR_ALERT_ENQUEUE', 'VISOR_ALERT_DEQUEUE']);
export const OperationManager = keyMirror([
  'OPERATION_START', 'OPERATION_FINISH', 'OPERATION_TRACK', 'OPERATION_SET_SIZE', 'OPERATION_USER_PAUSE',
]);
export const Page = keyMirror(['PAGE_LOAD_DATA_END']);
export const Product = keyMirror([
  'PRODUCT_TRANSITION_START', 'PRODUCT_TRANSITION_END', 'PRODUCT_SHOW_CONTENT', 'PRODUCT_SHOW_EULA', 'PRODUCT_HIDE_EULA',
  'PRODUCT_SHOW_INSTALL_OPTIONS', 'PRODUCT_HIDE_INSTALL_OPTIONS', 'PRODUCT_UPDATE_INSTALL_OPTIONS_DIRECTORY',
  'PRODUCT_SHOW_ABORT_MODAL', 'PRODUCT_HIDE_ABORT_MODAL', 'PRODUCT_SHOW_UNINSTALL_MODAL', 'PRODUCT_HIDE_UNINSTALL_MODAL',
  'PRODUCT_UNINSTALL', 'PRODUCT_SHOW_PATCH_NOTES_MODAL', 'PRODUCT_HIDE_PATCH_NOTES_MODAL', 'PRODUCT_CHANGE_PATCH_NOTES',
  'PRODUCT_UPDATE_STATE',
]);
export const ProductLegalDocs = Object.freeze({
  ...keyMirror([
    'PRODUCT_ALL_LEGALDOCS', 'PRODUCT_PENDING_LEGALDOCS', 'PRODUCT_LEGALDOC_SHOW_NEXT', 'PRODUCT_LEGALDOC_TOGGLE_ACCEPTANCE',
    'PRODUCT_LEGALDOC_TOGGLE_AGE_GATE', 'PRODUCT_LEGALDOC_TOGGLE_LEGALDOC', 'PRODUCT_LEGALDOC_CANCEL', 'PRODUCT_CLEAR_PREVIOUS_LEGALDOCS',
  ]),
  // Shares its value with the legal-document toggle by design.
  PRODUCT_LEGALDOC_TOGGLE_BETA_AGREEMENT: 'PRODUCT_LEGALDOC_TOGGLE_LEGALDOC',
});
export const ProductOptions = keyMirror([
  'PRODUCT_OPTIONS_SHOW_MENU', 'PRODUCT_OPTIONS_HIDE_MENU', 'PRODUCT_OPTIONS_SAVE_FAILURE', 'PRODUCT_OPTIONS_MENU_ANIMATING',
]);
export const ProductSocial = keyMirror(['PRODUCT_SOCIAL_SHOW_MENU', 'PRODUCT_SOCIAL_HIDE_MENU', 'PRODUCT_SOCIAL_MENU_ANIMATING']);
export const SecureConnection = keyMirror([
  'SECURE_CONNECTION_SET_ACCEPTANCE', 'SECURE_CONNECTION_CHECKED', 'SECURE_CONNECTION_CERT', 'CONNECTION_STATUS_CHANGED',
]);
export const Session = Object.freeze({
  ...keyMirror([
    'SESSION_DISABLE_SUBMIT', 'SESSION_CREATE_PROCESSING', 'SESSION_CREATE_SUCCESS', 'SESSION_CREATE_SUCCESS_SET_DETAILS',
    'SESSION_CREATE_FAILURE_OTP', 'SESSION_CREATE_FAILURE_LEGAL', 'SESSION_CREATE_FAILURE_EMAIL', 'SESSION_CREATE_FAILURE_OTHER',
    'SESSION_DESTROY_SUCCESS', 'SESSION_DESTROY_FAILURE', 'SESSION_VALIDATE_TOKEN', 'RECEIVED_PATCH_NOTES_SEEN',
    'RECEIVED_USER_FAVORITES', 'REMOVE_FAVORITE', 'ADD_FAVORITE',
  ]),
  SESSION_SYNC_TOKEN: 'SESSION_SYNC_TOKEN:',
});
export const SystemRequirementsModal = keyMirror([
  'SYSTEM_REQUIREMENTS_MODAL_SHOW', 'SYSTEM_REQUIREMENTS_MODAL_HIDE', 'SYSTEM_REQUIREMENTS_MODAL_SELECT_TAB',
  'SYSTEM_REQUIREMENTS_MODAL_SELECT_TAB_SELECTED', 'SYSTEM_REQUIREMENTS_MODAL_HARDWARE_CHECK_SUCCESS',
  'SYSTEM_REQUIREMENTS_MODAL_HARDWARE_INFO_UPDATED',
]);

export const Animation = Object.freeze({ SLOW: 600, MEDIUM: 400, FAST: 250, MODAL: 250, MENU: 250 });

export const Cache = Object.freeze({
  GAME_CACHE: 'GAME_CACHE',
  LAUNCHER_CONFIG_CACHE: 'LAUNCHER_CONFIG_CACHE',
  CMS_SYNC_TOKEN: 'CMS_SYNC_TOKEN',
  USER_FAVORITES: 'USER_FAVORITES',
  FAVORITES_CACHE: 'FAVORITES_CACHE',
  PATCH_NOTES_SEEN: 'PATCH_NOTES_SEEN',
  GAME_INITIAL_LAUNCH: 'GAME_INITIAL_LAUNCH',
});

const STATE = Object.freeze({
  NO_DATA: 'no_data', CHECKING_FOR_UPDATE: 'checking_for_update', EULA: 'eula', EULA_PRELOAD: 'eula_preload',
  UPDATE_AVAILABLE: 'update_available', UPDATE_REQUIRED: 'update_required', DOWNLOAD_QUEUED: 'download_queued',
  UPDATE_QUEUED: 'update_queued', REQUIRED_UPDATE_QUEUED: 'required_update_queued', DOWNLOADED: 'downloaded',
  DOWNLOADING: 'downloading', SCANNING: 'scanning', PREALLOCATING: 'preallocating', DOWNLOAD_PAUSED: 'download_paused',
  DEPENDENCY_PAUSED: 'dependency_paused', DEPENDENCIES: 'dependencies', READY: 'ready', INSTALLING: 'installing',
  INSTALLING_UPDATE: 'installing_update', INSTALLING_REQUIRED_UPDATE: 'installing_required_update', RUNNING: 'running',
  UNINSTALLING: 'uninstalling', PRELOADED: 'preloaded', VERIFY_QUEUED: 'verify_queued', VERIFYING: 'verifying',
  VERIFY_PAUSED: 'verify_paused', PRELOAD_AVAILABLE: 'preload_available', PRELOADING: 'preloading',
  PRELOAD_PAUSED: 'preload_paused', PRELOAD_QUEUED: 'preload_queued',
});

export const Product_ = null; // (placeholder removed below)

export const ProductStates = Object.freeze({
  STATE,
  OPERATING_STATES: Object.freeze(['downloaded', 'downloading', 'scanning', 'preallocating', 'dependencies', 'installing',
    'installing_update', 'installing_required_update', 'uninstalling', 'verifying', 'preloading']),
  PRELOAD_STATES: Object.freeze(['preloaded', 'preloading', 'preload_available']),
  PAUSED_STATES: Object.freeze(['download_paused', 'dependency_paused', 'verify_paused', 'preload_paused']),
  QUEUED_STATES: Object.freeze(['download_queued', 'update_queued', 'required_update_queued', 'verify_queued', 'preload_queued']),
  UPDATE_STATES: Object.freeze(['update_required', 'update_available']),
  // Every state is shown through this key followed by the state text.
  labelKey: (state) => 'games.clientStates.' + state,
});

// The registry: action types by area, and the three value tables.
const Constants = Object.freeze({
  ActionTypes: Object.freeze({
    Core, Drawer, EulaModal, Game, GlobalSettings, I18n, InstallOptions, LegalDoc, Modal, Nav, NotifyErrorModal,
    VisorAlert, OperationManager, Page, Product, ProductLegalDocs, ProductOptions, ProductSocial, SecureConnection,
    Session, SystemRequirementsModal,
  }),
  Animation,
  Cache,
  Product: ProductStates,
});
export default Constants;
