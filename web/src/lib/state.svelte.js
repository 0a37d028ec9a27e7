// State shared by the whole page: who is signed in, the job list and the current view.

class SessionStore {
  user = $state.raw(null);
  jobs = $state.raw([]);
}

export const sessionStore = new SessionStore();

export const viewState = $state({ current: 'login' });

export function navigate(view) {
  viewState.current = view;
}

// Bumped at every log-out: an answer requested before it belongs to the previous session and
// must not put that account's jobs back on screen.
let generation = 0;

export function sessionGeneration() {
  return generation;
}

export function signedIn(user) {
  sessionStore.user = user;
  navigate('main');
}

/** Local half of every log-out: forget the user and the jobs, back to the sign-in view. */
export function signedOut() {
  generation += 1;
  sessionStore.user = null;
  sessionStore.jobs = [];
  navigate('login');
}

/**
 * The user's place, which the shell keeps while the window is hidden (the page goes with the
 * view) and gives to the next page: the view, the tab, each table's and the log's page, the
 * settings form's unsaved values, the typed e-mail (never the password) and the paths of the
 * clashes whose banner was dismissed. The views write it as it changes.
 */
export const place = $state({
  view: 'login',
  tab: 'coda',
  pages: { coda: 0, partner: 0, log: 0 },
  settings: null,
  email: '',
  dismissed: []
});

/**
 * The place a new page got back; each view takes its part once (then it is null). `notice` is
 * what the sign-in view shows first after an expired session sent the user there.
 */
export const restored = $state({ main: null, settings: null, email: null, notice: null });

/** A session the backend refused: back to the sign-in view, its e-mail filled in, saying why. */
export function sessionExpired(notice) {
  const email = sessionStore.user?.email;
  signedOut();
  if (typeof email === 'string' && email !== '') restored.email = email;
  restored.notice = notice;
}

export function restorePlace(saved) {
  if (saved === null || typeof saved !== 'object') return;
  if (Array.isArray(saved.dismissed)) place.dismissed = saved.dismissed.filter((p) => typeof p === 'string');
  if (typeof saved.email === 'string' && saved.email !== '') restored.email = saved.email;
  const pages = saved.pages !== null && typeof saved.pages === 'object' ? saved.pages : {};
  const page = (key) => (Number.isInteger(pages[key]) && pages[key] > 0 ? pages[key] : 0);
  restored.main = {
    tab: ['coda', 'partner', 'log'].includes(saved.tab) ? saved.tab : 'coda',
    pages: { coda: page('coda'), partner: page('partner'), log: page('log') }
  };
  if (saved.view === 'settings') restored.settings = saved.settings ?? {};
}

/** Stores a job list only if it was asked for within the current session. */
export function storeJobs(rows, askedIn) {
  if (askedIn !== generation) return false;
  sessionStore.jobs = Array.isArray(rows) ? rows : [];
  return true;
}
