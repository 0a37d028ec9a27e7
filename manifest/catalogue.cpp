/*
 * Builds the permission catalogue from a static table of services. Each table row becomes one
 * manifest. Its default set copies the row's members in their stored order, and each command gets
 * an allow- and a deny- permission whose id is the command with underscores turned to hyphens.
 * After the loop, the dialog manifest gains ask and confirm pairs that govern the message command,
 * and the opener manifest gains a permission that carries only a URL scope. Permissions are kept
 * in maps keyed by id, so within a manifest they appear in byte order, not table order.
 */
#include "manifest/catalogue.h"

#include <initializer_list>

namespace mvr::manifest {

namespace {

// One row of the table; the two lists are backed by arrays that live as long as the static table,
// since the table is initialized at namespace scope.
struct ServiceData {
    // The catalogue key, such as "core:window"; keys must be distinct, because emplace below would
    // drop a repeated one.
    const char* key;
    // Command names spelled with underscores; empty for the core row, which has only a default
    // set.
    std::initializer_list<const char*> commands;
    // Stored as given and never checked. Entries may name this manifest's permissions or another
    // manifest's set, as the core row's "core:path:default" does. A member may also name a
    // permission that the loop does not generate, such as opener's "allow-default-urls".
    std::initializer_list<const char*> default_members;
};

// Every command gets "allow-" and "deny-" permissions named after it (underscores become
// hyphens); the few permissions outside that rule are added below.
const ServiceData kServices[] = {
    {"autostart", {"disable", "enable", "is_enabled"}, {"allow-enable", "allow-disable", "allow-is-enabled"}},
    {"core",
     {},
     {"core:path:default", "core:event:default", "core:window:default", "core:webview:default", "core:app:default",
      "core:image:default", "core:resources:default", "core:menu:default", "core:tray:default"}},
    {"core:app",
     {"app_hide", "app_show", "bundle_type", "default_window_icon", "fetch_data_store_identifiers", "identifier",
      "name", "register_listener", "remove_data_store", "remove_listener", "set_app_theme", "set_dock_visibility",
      "supports_multiple_windows", "toolkit_version", "version"},
     {"allow-version", "allow-name", "allow-toolkit-version", "allow-identifier", "allow-bundle-type",
      "allow-register-listener", "allow-remove-listener", "allow-supports-multiple-windows"}},
    {"core:event",
     {"emit", "emit_to", "listen", "unlisten"},
     {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}},
    {"core:image",
     {"from_bytes", "from_path", "new", "rgba", "size"},
     {"allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba", "allow-size"}},
    {"core:menu",
     {"append",
      "create_default",
      "get",
      "insert",
      "is_checked",
      "is_enabled",
      "items",
      "new",
      "popup",
      "prepend",
      "remove",
      "remove_at",
      "set_accelerator",
      "set_as_app_menu",
      "set_as_help_menu_for_nsapp",
      "set_as_window_menu",
      "set_as_windows_menu_for_nsapp",
      "set_checked",
      "set_enabled",
      "set_icon",
      "set_text",
      "text"},
     {"allow-new",
      "allow-append",
      "allow-prepend",
      "allow-insert",
      "allow-remove",
      "allow-remove-at",
      "allow-items",
      "allow-get",
      "allow-popup",
      "allow-create-default",
      "allow-set-as-app-menu",
      "allow-set-as-window-menu",
      "allow-text",
      "allow-set-text",
      "allow-is-enabled",
      "allow-set-enabled",
      "allow-set-accelerator",
      "allow-set-as-windows-menu-for-nsapp",
      "allow-set-as-help-menu-for-nsapp",
      "allow-is-checked",
      "allow-set-checked",
      "allow-set-icon"}},
    {"core:path",
     {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"},
     {"allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join", "allow-dirname", "allow-extname",
      "allow-basename", "allow-is-absolute"}},
    {"core:resources", {"close"}, {"allow-close"}},
    {"core:tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template", "set_menu",
      "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"},
     {"allow-new", "allow-get-by-id", "allow-remove-by-id", "allow-set-icon", "allow-set-menu", "allow-set-tooltip",
      "allow-set-title", "allow-set-visible", "allow-set-temp-dir-path", "allow-set-icon-as-template",
      "allow-set-icon-with-as-template", "allow-set-show-menu-on-left-click"}},
    {"core:webview",
     {"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
      "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize", "set_webview_background_color",
      "set_webview_focus", "set_webview_position", "set_webview_size", "set_webview_zoom", "webview_close",
      "webview_hide", "webview_position", "webview_show", "webview_size"},
     {"allow-get-all-webviews", "allow-webview-position", "allow-webview-size", "allow-internal-toggle-devtools"}},
    {"core:window",
     {"activity_name",
      "available_monitors",
      "center",
      "close",
      "create",
      "current_monitor",
      "cursor_position",
      "destroy",
      "get_all_windows",
      "hide",
      "inner_position",
      "inner_size",
      "internal_toggle_maximize",
      "is_always_on_top",
      "is_closable",
      "is_decorated",
      "is_enabled",
      "is_focused",
      "is_fullscreen",
      "is_maximizable",
      "is_maximized",
      "is_minimizable",
      "is_minimized",
      "is_resizable",
      "is_visible",
      "maximize",
      "minimize",
      "monitor_from_point",
      "outer_position",
      "outer_size",
      "primary_monitor",
      "request_user_attention",
      "scale_factor",
      "scene_identifier",
      "set_always_on_bottom",
      "set_always_on_top",
      "set_background_color",
      "set_badge_count",
      "set_badge_label",
      "set_closable",
      "set_content_protected",
      "set_cursor_grab",
      "set_cursor_icon",
      "set_cursor_position",
      "set_cursor_visible",
      "set_decorations",
      "set_effects",
      "set_enabled",
      "set_focus",
      "set_focusable",
      "set_fullscreen",
      "set_icon",
      "set_ignore_cursor_events",
      "set_max_size",
      "set_maximizable",
      "set_min_size",
      "set_minimizable",
      "set_overlay_icon",
      "set_position",
      "set_progress_bar",
      "set_resizable",
      "set_shadow",
      "set_simple_fullscreen",
      "set_size",
      "set_size_constraints",
      "set_skip_taskbar",
      "set_theme",
      "set_title",
      "set_title_bar_style",
      "set_visible_on_all_workspaces",
      "show",
      "start_dragging",
      "start_resize_dragging",
      "theme",
      "title",
      "toggle_maximize",
      "unmaximize",
      "unminimize"},
     {"allow-get-all-windows",    "allow-scale-factor",
      "allow-inner-position",     "allow-outer-position",
      "allow-inner-size",         "allow-outer-size",
      "allow-is-fullscreen",      "allow-is-minimized",
      "allow-is-maximized",       "allow-is-focused",
      "allow-is-decorated",       "allow-is-resizable",
      "allow-is-maximizable",     "allow-is-minimizable",
      "allow-is-closable",        "allow-is-visible",
      "allow-is-enabled",         "allow-title",
      "allow-current-monitor",    "allow-primary-monitor",
      "allow-monitor-from-point", "allow-available-monitors",
      "allow-cursor-position",    "allow-theme",
      "allow-is-always-on-top",   "allow-activity-name",
      "allow-scene-identifier",   "allow-internal-toggle-maximize"}},
    {"deep-link", {"get_current", "is_registered", "register", "unregister"}, {"allow-get-current"}},
    {"dialog", {"message", "open", "save"}, {"allow-message", "allow-save", "allow-open"}},
    {"notification",
     {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active", "get_pending",
      "is_permission_granted", "list_channels", "notify", "permission_state", "register_action_types",
      "register_listener", "remove_active", "request_permission", "show"},
     {"allow-is-permission-granted", "allow-request-permission", "allow-notify", "allow-register-action-types",
      "allow-register-listener", "allow-cancel", "allow-get-pending", "allow-remove-active", "allow-get-active",
      "allow-check-permissions", "allow-show", "allow-batch", "allow-list-channels", "allow-delete-channel",
      "allow-create-channel", "allow-permission-state"}},
    {"opener",
     {"open_path", "open_url", "reveal_item_in_dir"},
     {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}},
    {"updater",
     {"check", "download", "download_and_install", "install"},
     {"allow-check", "allow-download", "allow-install", "allow-download-and-install"}},
};

// Takes its argument by value and edits the copy in place, so "set_icon_as_template" becomes
// "set-icon-as-template" and the caller's string is left untouched.
std::string hyphenated(std::string s) {
    for (char& c : s)
        if (c == '_') c = '-';
    return s;
}

// The key is copied out first because p is moved into the map. std::map::emplace leaves an
// existing entry in place, so a second permission with the same id is dropped.
void add(ServiceManifest& m, Permission p) {
    std::string id = p.permission_id;
    m.permission_map.emplace(std::move(id), std::move(p));
}

// A permission that allows exactly one command and leaves every optional field empty.
Permission allowing(std::string id, std::string command) {
    Permission p;
    p.permission_id = std::move(id);
    p.commands_allow.push_back(std::move(command));
    return p;
}

// The deny counterpart of allowing; it fills commands_deny instead.
Permission denying(std::string id, std::string command) {
    Permission p;
    p.permission_id = std::move(id);
    p.commands_deny.push_back(std::move(command));
    return p;
}

}  // namespace

// Walks the table once, then patches the two services whose permissions break the naming rule; the
// catalogue is built fresh on each call.
PermissionCatalogue build_permission_catalogue() {
    PermissionCatalogue catalogue;
    for (const auto& s : kServices) {
        ServiceManifest m;
        // The default set is always named "default" with an empty description, and its members are
        // copied in table order.
        m.default_set = PermissionSet{"default", "", {s.default_members.begin(), s.default_members.end()}};
        // Two permissions per command: "is_enabled" yields "allow-is-enabled" and
        // "deny-is-enabled", each naming the command itself. The map therefore holds twice the
        // command count, e.g. 78 window commands give 156.
        for (const char* command : s.commands) {
            add(m, allowing("allow-" + hyphenated(command), command));
            add(m, denying("deny-" + hyphenated(command), command));
        }
        // The manifest is moved in only once it is complete; a repeated key would leave the first
        // one in place.
        catalogue.emplace(s.key, std::move(m));
    }

    // The dialog service's ask and confirm boxes are message boxes.
    auto& dialog = catalogue.at("dialog");
    // Both extra ids point at the message command, so allow-ask grants the same command as
    // allow-message; the dialog manifest grows from 6 to 10 permissions.
    for (const char* kind : {"ask", "confirm"}) {
        add(dialog, allowing(std::string("allow-") + kind, "message"));
        add(dialog, denying(std::string("deny-") + kind, "message"));
    }

    // The addresses the opener may open by default: a scope and no command.
    Permission urls;
    // Neither commands list is filled: this permission carries only its scope.
    urls.permission_id = "allow-default-urls";
    // The optional is engaged with an empty vector first, because push_back through -> needs a
    // contained value.
    urls.scope_allow.emplace();
    for (const char* pattern : {"mailto:*", "tel:*", "http://*", "https://*"})
        urls.scope_allow->push_back(nlohmann::json::object({{"url", pattern}}));
    // at() throws std::out_of_range if the opener row is absent from the table; with it, opener
    // ends with 3 × 2 + 1 = 7 permissions.
    add(catalogue.at("opener"), std::move(urls));
    return catalogue;
}

}  // namespace mvr::manifest
