/*
 * Builds and uses the updater. build refuses a configuration before any request can be made. check
 * asks each endpoint in turn for the release description and returns a release only when its
 * version is greater than the running one. download streams the package into a private file and
 * returns it only after the minisign check succeeds on that file's bytes.
 */
#include "update/updater.h"

#include "build_settings.h"

namespace mvr::update {
namespace {

// Used for a non-2xx answer. It is also the result when no endpoint left a more specific error.
constexpr const char* kFetchFailed = "Could not fetch a valid release JSON from the remote";

// Status text: for 404 this gives "404 Not Found"; with no known reason phrase it gives the number
// alone.
std::string status_text(long status) {
    std::string s = std::to_string(status);
    const char* reason = http_reason_phrase(static_cast<int>(status));
    if (reason && *reason) s += std::string(" ") + reason;
    return s;
}

}  // namespace

UpdaterConfig default_updater_config() {
    UpdaterConfig c;
    c.endpoints = {std::string(build::kPlatformUrl) + "/desktop/latest.json"};
    c.pubkey = build::kUpdatePubkey;
    c.current_version = build::kVersion;
    c.platform_keys = this_platform_keys();
    return c;
}

Result<Updater> Updater::build(UpdaterConfig config) {
    if (config.endpoints.empty()) return AppError::io("nessun indirizzo di aggiornamento configurato");
    for (const auto& e : config.endpoints)
        if (e.rfind("https://", 0) != 0 || e.size() == 8)
            return AppError::io("l'indirizzo di aggiornamento deve essere HTTPS: " + redact_url(e));
    if (config.platform_keys.empty()) return AppError::io("piattaforma non supportata");
    auto key = MVR_TRY(parse_public_key_base64(config.pubkey));
    auto current = parse_semver(config.current_version);
    if (!current) return AppError::io("versione in uso non valida: " + config.current_version);
    return Updater(std::move(config), key, std::move(*current));
}

// The first 204, or the first description that parses, decides the result. Transport errors,
// non-2xx answers and parse failures each set `last` and pass on to the next endpoint.
Result<std::optional<Release>> Updater::check() const {
    std::optional<AppError> last;
    for (const auto& endpoint : config_.endpoints) {
        auto reply = http_get(endpoint, config_.http);
        if (!reply) {
            last = reply.error();
            continue;
        }
        if (reply->status == 204) return std::optional<Release>();
        if (reply->status < 200 || reply->status > 299) {
            last = AppError::io(kFetchFailed);
            continue;
        }
        std::string_view body(reinterpret_cast<const char*>(reply->body.data()), reply->body.size());
        auto release = parse_release(body, config_.platform_keys);
        if (!release) {
            last = release.error();
            continue;
        }
        // A version not greater than the running one is treated as no update. The tests show this
        // for equal versions, lower versions, a pre-release and a build suffix of the running
        // version.
        if (compare_semver(release->semver, current_) <= 0) return std::optional<Release>();
        return std::optional<Release>(std::move(*release));
    }
    // Each loop pass either returns or sets `last`, so the fallback text is only reached with no
    // endpoints, which build refuses.
    return last ? *last : AppError::io(kFetchFailed);
}

Result<PackageFile> Updater::download(const Release& release) const {
    // The scheme is checked before any file is created or request is made.
    if (release.url.rfind("https://", 0) != 0)
        return AppError::io("l'indirizzo del pacchetto deve essere HTTPS: " + redact_url(release.url));
    auto file = MVR_TRY(PackageFile::create());
    const long status = MVR_TRY(http_get_to_file(release.url, config_.http, file.fd()));
    if (status < 200 || status > 299)
        return AppError::io("`Download request failed with status: " + status_text(status) + "`");
    // The signature is checked against the bytes already written to the file. On failure the error
    // is returned and the file is not handed over.
    MVR_TRY(verify_minisign_file(key_, release.signature, file.fd()));
    return file;
}

}  // namespace mvr::update
