// The keys of the settings record that the native side decides on every save: the page never
// sends them. Every other key of the record is a row of the settings form.
export const NATIVE_SETTINGS = ['tray_hint_shown', 'config_version'];
