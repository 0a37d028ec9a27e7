#pragma once
// The update service: configuration, the check against the update source and the download
// with its signature check.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "errors/app_error.h"
#include "update/http_client.h"
#include "update/minisign.h"
#include "update/package_file.h"
#include "update/release.h"

namespace mvr::update {

struct UpdaterConfig {
    std::vector<std::string> endpoints;  // HTTPS addresses of the release description
    std::string pubkey;                  // Base64 of a minisign public-key file
    std::string current_version;
    std::vector<std::string> platform_keys;  // longest first
    HttpOptions http;                        // ca_file: test builds only
};

// The configuration of this build: the platform's web address + "/desktop/latest.json",
// the built-in key, the running version and this platform's keys.
UpdaterConfig default_updater_config();

class Updater {
public:
    // Fails (Io) when there is no endpoint, an endpoint is not HTTPS, no platform key is
    // given, or the key or the running version cannot be read.
    static Result<Updater> build(UpdaterConfig config);

    // Nothing when the source answers 204 or offers no greater version.
    Result<std::optional<Release>> check() const;
    // The package (an HTTPS address, every redirect HTTPS too), streamed into a private
    // temporary file and handed over only once its signature has been checked there.
    Result<PackageFile> download(const Release& release) const;

    const UpdaterConfig& config() const { return config_; }

private:
    Updater(UpdaterConfig c, MinisignPublicKey k, SemVer v) : config_(std::move(c)), key_(k), current_(std::move(v)) {}
    UpdaterConfig config_;
    MinisignPublicKey key_;
    SemVer current_;
};

}  // namespace mvr::update
