#include "session/notifications.h"

#include <array>
#include <string_view>

namespace mvr {
namespace {

using Table = std::array<std::string_view, kUiLangCount>;

constexpr Table kOneNewFile = {
    "✓ 1 nuovo file scaricato",
    "✓ 1 new file downloaded",
    "✓ 1 archivo nuevo descargado",
    "✓ 1 nouveau fichier téléchargé",
    "✓ 1 neue Datei heruntergeladen",
};
constexpr Table kNewFiles = {
    "✓ {n} nuovi file scaricati",
    "✓ {n} new files downloaded",
    "✓ {n} archivos nuevos descargados",
    "✓ {n} nouveaux fichiers téléchargés",
    "✓ {n} neue Dateien heruntergeladen",
};
constexpr Table kCollisions = {
    "{n} file in conflitto (stesso nome, contenuto diverso). Apri la scheda MVR.",
    "{n} files in conflict (same name, different content). Open the MVR job.",
    "{n} archivos en conflicto (mismo nombre, contenido distinto). Abre la ficha MVR.",
    "{n} fichiers en conflit (même nom, contenu différent). Ouvrez la fiche MVR.",
    "{n} Dateien im Konflikt (gleicher Name, anderer Inhalt). MVR-Auftrag öffnen.",
};

std::string_view pick(const Table& t, UiLang lang) {
    auto i = static_cast<std::size_t>(lang);
    return t[i < t.size() ? i : static_cast<std::size_t>(UiLang::En)];
}

std::string fill_count(std::string_view text, std::uint64_t n) {
    const std::string digits = std::to_string(n);
    std::string out;
    for (size_t i = 0; i < text.size();) {
        if (text.compare(i, 3, "{n}") == 0) {
            out += digits;
            i += 3;
        } else {
            out += text[i++];
        }
    }
    return out;
}

}  // namespace

std::string new_files_text(UiLang lang, std::uint64_t count) {
    if (count == 1) return std::string(pick(kOneNewFile, lang));
    return fill_count(pick(kNewFiles, lang), count);
}

std::string collisions_text(UiLang lang, std::uint64_t count) { return fill_count(pick(kCollisions, lang), count); }

}  // namespace mvr
