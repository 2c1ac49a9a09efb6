// The notices page shown in About: the libraries the launcher uses and their
// licence texts. The build puts the page in (the packages it bundles).
/* global __NOTICES_HTML__ */
export const NOTICES = typeof __NOTICES_HTML__ === 'string' ? __NOTICES_HTML__ : '';
