// The password lives here (and in the sign-in form) only while a sign-in
// needs it; nothing writes it anywhere else.
import BaseStore from './BaseStore.js';
import { Session as A } from '../constants/index.js';

function clearErrors(s) {
  s.hasUnverifiedDevice = false;
  s.hasUnacceptedLegalDocs = false;
  s.hasUnverifiedEmail = false;
}

export default new BaseStore(() => ({
  hasValidAuthToken: false, patchNotesSeen: {}, isSubmitting: false, cachedUsername: null, cachedPassword: null,
  savedUsername: null, favorites: null, rememberUsername: false, cachedAvatar: 'images/default-avatar.jpg',
  hasUnverifiedDevice: false, hasUnacceptedLegalDocs: false, hasUnverifiedEmail: false,
}), {
  [A.SESSION_DISABLE_SUBMIT]() { this.isSubmitting = true; },
  [A.SESSION_CREATE_PROCESSING](a) {
    this.isSubmitting = true;
    this.cachedUsername = a.username;
    this.cachedPassword = a.password;
    this.rememberUsername = a.rememberUsername;
  },
  [A.SESSION_CREATE_SUCCESS]() {
    this.isSubmitting = false;
    this.hasValidAuthToken = true;
    this.cachedPassword = null;
    clearErrors(this);
    return false;
  },
  [A.SESSION_CREATE_SUCCESS_SET_DETAILS](a) {
    if (a.avatar) this.cachedAvatar = a.avatar;
    this.cachedUsername = a.username;
  },
  [A.SESSION_CREATE_FAILURE_OTP]() { this.isSubmitting = false; clearErrors(this); this.hasUnverifiedDevice = true; return false; },
  [A.SESSION_CREATE_FAILURE_LEGAL]() { this.isSubmitting = false; clearErrors(this); this.hasUnacceptedLegalDocs = true; return false; },
  [A.SESSION_CREATE_FAILURE_EMAIL]() { this.isSubmitting = false; this.cachedPassword = null; clearErrors(this); this.hasUnverifiedEmail = true; },
  [A.SESSION_CREATE_FAILURE_OTHER]() { this.isSubmitting = false; this.cachedPassword = null; clearErrors(this); },
  [A.SESSION_DESTROY_SUCCESS](a) {
    this.isSubmitting = false;
    this.hasValidAuthToken = false;
    this.cachedUsername = null;
    this.cachedPassword = null;
    this.savedUsername = a.savedUsername;
    return false;
  },
  [A.SESSION_DESTROY_FAILURE]() { this.isSubmitting = false; },
  [A.SESSION_VALIDATE_TOKEN](a) { this.hasValidAuthToken = a.hasValidAuthToken; },
  [A.RECEIVED_PATCH_NOTES_SEEN](a) { this.patchNotesSeen = a.patchNotesSeen; },
  [A.RECEIVED_USER_FAVORITES](a) { this.favorites = a.userFavorites; },
  [A.ADD_FAVORITE](a) { this.favorites = a.favorites; },
  [A.REMOVE_FAVORITE](a) { this.favorites = (this.favorites || []).filter((_, i) => i !== a.index); },
});
