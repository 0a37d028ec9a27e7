#pragma once
// Every native text of the program in every interface language: one row per text, one
// column per language in the order of `UiLang`. A new language is a new column of every
// row, and the build fails until each row has it.

#include "language/language.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace mvr {

enum class Text : std::uint8_t {
    // The tray menu
    TrayShow,
    TrayOpenFolder,
    TrayTogglePolling,
    TrayOpenSettings,
    TrayUpdateApp,
    TrayLogout,
    TrayQuit,
    // Notices of the shell
    TrayHint,
    TenantMismatch,
    JobFolderMissing,  // {codice}
    StartFailed,
    Unguarded,
    NoSessionBus,
    AgentNoAnswer,
    StartDataFolder,  // {path}
    StartDatabase,    // {path}
    StartNoHome,
    StartOther,
    // Notices of the sync engine
    OneNewFile,
    NewFiles,    // {n}
    Collisions,  // {n}
    // Notices of the self-update
    UpdateNoticeTitle,
    UpdateNoticeBody,  // {v}
    NoUpdate,
    UpdateFailed,
    UpdateRolledBack,
    UpdateRefused,
    UpdateNoSpace,
    // The shell's dialogs: buttons, and the titles of the file choosers the page gives none
    DialogOk,
    DialogCancel,
    DialogYes,
    DialogNo,
    DialogClose,
    DialogOpen,
    DialogSelect,
    DialogSave,
    DialogOpenTitle,
    DialogFolderTitle,
    DialogSaveTitle,

    Count  // not a text: the number of rows
};

struct TextRow {
    Text id;
    std::array<const char*, kUiLangCount> by_lang;

    template <typename... Translations>
    constexpr TextRow(Text text, Translations... translations) : id(text), by_lang{translations...} {
        static_assert(sizeof...(Translations) == kUiLangCount, "a text needs one translation per interface language");
    }
};

// The text in the language; an index beyond the languages gives the English text.
const char* native_text(Text id, UiLang lang);

// The language at an index of `UiLang`; English beyond the last one.
UiLang lang_at(std::size_t index);

// `text` with every "{name}" replaced by `value`, left to right; a value that itself holds
// "{name}" is not filled again.
std::string fill_placeholder(std::string_view text, std::string_view name, std::string_view value);

// The whole catalogue, in the order of `Text`.
const std::array<TextRow, static_cast<std::size_t>(Text::Count)>& text_catalogue();

}  // namespace mvr
