#pragma once
// The minisign signature check of update packages (Ed25519; "ED" signatures sign the
// BLAKE2b-512 hash of the file, the legacy "Ed" form signs the file itself).
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/app_error.h"

namespace mvr::update {

// Standard Base64 with padding; nothing when the text is not such.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

struct MinisignPublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

// The key id as minisign writes it: 16 upper-case hex digits.
std::string key_id_hex(const std::array<std::uint8_t, 8>& id);

// A public-key file in minisign's two-line form.
Result<MinisignPublicKey> parse_public_key_file(std::string_view text);
// The Base64 text of such a file (the form of the build setting).
Result<MinisignPublicKey> parse_public_key_base64(std::string_view text);

// Checks the whole content of the open file `fd`, read from the file in pieces, against a
// minisign signature file given as Base64 text: key id, the signature over the content and
// the signature over the trusted comment. Failure: Io with why.
Result<void> verify_minisign_file(const MinisignPublicKey& key, std::string_view signature_base64, int fd);

}  // namespace mvr::update
