#include "session/app_state.h"

#include "build_settings.h"

namespace mvr {

std::string default_api_base() { return std::string(build::kPlatformUrl) + "/api/v1"; }

Result<std::unique_ptr<AppState>> build_app_state(const std::filesystem::path& home, AppStateOptions options) {
    const std::filesystem::path data_dir = home / "Mevrano" / ".mvr";
    Config config = load_config(data_dir / "config.json", default_root_dir(home));
    auto db = open_database(data_dir / "synced.db");
    if (!db.ok()) return std::move(db).error();
    auto client = HttpClient::create(options.http);
    if (!client.ok()) return AppError::network("impossibile creare il client HTTP: " + client.error().text());

    auto state = std::make_unique<AppState>(std::move(db).value());
    state->data_dir = data_dir;
    state->client = std::move(client).value();
    state->api_base = std::move(options.api_base);
    state->clock = options.clock ? std::move(options.clock) : system_clock();
    state->config = std::move(config);
    return state;
}

}  // namespace mvr
