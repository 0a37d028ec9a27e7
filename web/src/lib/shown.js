// The page on screen. A view that the shell makes ahead of a show (as the tray menu opens) is
// hidden to its page until the window shows it, and the user's not looking is no reason to
// sync: what waits for the user runs at the first showing.

/** Runs `act` once, as soon as the page is shown (at once when it is); answers the cancel. */
export function whenShown(act, doc = document) {
  if (doc.visibilityState !== 'hidden') {
    act();
    return () => {};
  }
  const seen = () => {
    if (doc.visibilityState === 'hidden') return;
    doc.removeEventListener('visibilitychange', seen);
    act();
  };
  doc.addEventListener('visibilitychange', seen);
  return () => doc.removeEventListener('visibilitychange', seen);
}
