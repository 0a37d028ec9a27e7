// The page's only way to the native side: the script that the shell injects as window.__MVR__.
import { translate } from '../i18n/index.svelte.js';
import { formatErrorWith } from '../errors.js';
import { NATIVE_SETTINGS } from '../settings.js';

function native() {
  return typeof window !== 'undefined' ? window.__MVR__ : undefined;
}

/** Sends a command with its named arguments; resolves with the result, rejects with the failure. */
export function invoke(cmd, args = {}) {
  const bridge = native();
  if (bridge === undefined || typeof bridge.invoke !== 'function') {
    return Promise.reject(`Command ${cmd} not found`);
  }
  try {
    return Promise.resolve(bridge.invoke(cmd, args));
  } catch (failure) {
    return Promise.reject(failure);
  }
}

/** Subscribes a handler of the event record; resolves to the function that unsubscribes it. */
export async function listen(event, handler) {
  const bridge = native();
  if (bridge === undefined) throw `Command plugin:event|listen not found`;
  const handlerId = bridge.transformCallback(handler);
  const eventId = await invoke('plugin:event|listen', { event, target: { kind: 'Any' }, handler: handlerId });
  return async () => {
    bridge.unregisterListener(event, eventId);
    await invoke('plugin:event|unlisten', { event, eventId });
  };
}

/** The text a view shows for any failure of a command. */
export function formatError(failure) {
  return formatErrorWith(translate, failure);
}

// --- the program's commands -------------------------------------------------------------

export const login = (email, password, remember) => invoke('login', { email, password, remember });
export const logout = () => invoke('logout');
export const restoreSession = () => invoke('restore_session');
export const pollNow = () => invoke('poll_now');
export const isPollingPaused = () => invoke('is_polling_paused');
export const setPollingPaused = (paused) => invoke('set_polling_paused', { paused });
export const listPartnerOutputs = () => invoke('list_partner_outputs');
export const openFolder = (path) => invoke('open_folder', { path });
export const openJobScheda = (jobId) => invoke('open_job_scheda', { jobId });
export const checkUpdate = () => invoke('check_update');
export const applyUpdate = () => invoke('apply_update');
export const getConfig = () => invoke('get_config');
export const downloadAllHistory = () => invoke('download_all_history');
export const readLogs = (maxLines) => invoke('read_logs', { maxLines });
export const openLogsFolder = () => invoke('open_logs_folder');
export const exportLog = (dest) => invoke('export_log', { dest });

/** Sends the settings record as given, without the keys that the native side decides. */
export function setConfig(config) {
  const sent = { ...config };
  for (const key of NATIVE_SETTINGS) delete sent[key];
  return invoke('set_config', { config: sent });
}

// --- events: each handler gets the payload ------------------------------------------------

const payloadOf = (event) => (event !== null && typeof event === 'object' ? event.payload : undefined);
const on = (name) => (handler) => listen(name, (event) => handler(payloadOf(event)));

export const onSessionRestored = on('session:restored');
export const onJobsUpdated = on('jobs:updated');
export const onPollingChanged = on('polling:changed');
export const onAlertCollision = on('alert:collision');
export const onUpdateAvailable = on('update:available');
export const onSyncUnfetched = on('sync:unfetched');
export const onMirrorProgress = on('mirror:progress');
export const onMirrorHistoryError = on('mirror:history-error');
export const onTrayLogout = on('tray:logout');
export const onTrayOpenSettings = on('tray:open-settings');
export const onMirrorHistoryDone = (handler) => listen('mirror:history-done', () => handler());

/**
 * The subscriptions of one view: handlers run only while the view lives, and closing drops each
 * subscription as soon as the shell has confirmed it. A refused subscription is not reported.
 */
export function eventScope() {
  let open = true;
  const pending = [];
  return {
    on(subscribe, handler) {
      const p = subscribe((value) => {
        if (open) handler(value);
      });
      p.catch(() => {});
      pending.push(p);
    },
    close() {
      open = false;
      for (const p of pending) p.then((unsubscribe) => unsubscribe()).catch(() => {});
      pending.length = 0;
    }
  };
}

// --- built-in services of the shell ----------------------------------------------------------

/** Folder picker; answers a path or null. */
export function pickFolder(defaultPath) {
  const options = { directory: true };
  if (typeof defaultPath === 'string' && defaultPath !== '') options.defaultPath = defaultPath;
  return invoke('plugin:dialog|open', { options });
}

/** Save dialog for the log copy; answers a path or null. */
export function pickLogDestination() {
  return invoke('plugin:dialog|save', {
    options: { defaultPath: 'mvr-fetchwell.log', filters: [{ name: 'Log', extensions: ['log', 'txt'] }] }
  });
}

/** Message box; keys without a value are left out. Answers the name of the closing button. */
export function message(body, { title, kind, buttons } = {}) {
  const args = { message: body };
  if (title !== undefined) args.title = title;
  if (kind !== undefined) args.kind = kind;
  if (buttons !== undefined) args.buttons = buttons;
  return invoke('plugin:dialog|message', args);
}

/** Yes exactly when the box was closed with "Ok". */
export async function confirm(body, title, kind) {
  return (await message(body, { title, kind, buttons: 'OkCancel' })) === 'Ok';
}

export const appVersion = () => invoke('plugin:app|version');

/** Hands the user's place to the shell, which gives it to the next page. */
export const keepPlace = (place) => invoke('plugin:event|emit', { event: 'page:place', payload: place });
export const onPagePlace = on('page:place');
