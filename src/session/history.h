#pragma once
// The full-history download: the whole job history without a day window, with progress events.
namespace mvr {

struct AppHandle;

// Runs on the calling task to its end; tells its outcome by events (mirror:progress per page,
// alert:collision, jobs:updated, then mirror:history-done or mirror:history-error) and the log.
void run_history_download(AppHandle& app);

}  // namespace mvr
