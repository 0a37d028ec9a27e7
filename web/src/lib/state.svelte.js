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

/** Stores a job list only if it was asked for within the current session. */
export function storeJobs(rows, askedIn) {
  if (askedIn !== generation) return false;
  sessionStore.jobs = Array.isArray(rows) ? rows : [];
  return true;
}
