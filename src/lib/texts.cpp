/*
 * Keeps the shell's fixed user-facing texts: the tray menu, the tray hint, the tenant-mismatch
 * message, the missing-folder message and the single-instance warning. Each entry holds five
 * translations in the order Italian, English, Spanish, French, German. Every accessor picks one by
 * the numeric value of Lang, so Lang's values must run 0 to 4 in that same order.
 * job_folder_missing_body also fills in the job code where its text has a placeholder.
 */
#include "lib/texts.h"


namespace mvr::shell {

namespace {
// Each item pairs a menu id with its five labels. The entry with a null id has empty labels in
// every language. Code that walks tray_menu() has to test the id before it treats it as a string.
const std::array<TrayItem, 8> kMenu = {{
    {"show", {"Mostra finestra", "Show window", "Mostrar ventana", "Afficher la fenêtre", "Fenster anzeigen"}},
    {"open_folder", {"Apri cartella", "Open folder", "Abrir carpeta", "Ouvrir le dossier", "Ordner öffnen"}},
    {"toggle_polling",
     {"Sospendi / Riprendi sincronizzazione", "Pause / Resume sync", "Pausar / Reanudar sincronización",
      "Suspendre / Reprendre la synchronisation", "Synchronisierung anhalten / fortsetzen"}},
    {"open_settings", {"Impostazioni", "Settings", "Configuración", "Paramètres", "Einstellungen"}},
    {"update_app", {"Aggiorna app", "Update app", "Actualizar app", "Mettre à jour l'app", "App aktualisieren"}},
    {"logout", {"Logout", "Log out", "Cerrar sesión", "Déconnexion", "Abmelden"}},
    {nullptr, {"", "", "", "", ""}},
    {"quit", {"Esci", "Quit", "Salir", "Quitter", "Beenden"}},
}};

// Kept as raw C strings. The accessors below copy the chosen one into a std::string.
const std::array<const char*, 5> kHint = {
    "L'app continua in background: la trovi nell'icona vicino all'orologio. Per chiuderla del tutto usa «Esci» dal menu dell'icona.",
    "The app keeps running in the background: find it in the icon near the clock. To quit completely use \"Quit\" from the icon menu.",
    "La app sigue en segundo plano: la encuentras en el icono junto al reloj. Para cerrarla del todo usa «Salir» en el menú del icono.",
    "L'app continue en arrière-plan : retrouvez-la dans l'icône près de l'horloge. Pour quitter complètement, utilisez « Quitter » dans le menu de l'icône.",
    "Die App läuft im Hintergrund weiter: Sie finden sie im Symbol neben der Uhr. Zum vollständigen Beenden „Beenden“ im Symbolmenü verwenden.",
};

const std::array<const char*, 5> kTenant = {
    "Questa lavorazione è di un altro laboratorio. Accedi con l'account corretto.",
    "This job belongs to another lab. Sign in with the correct account.",
    "Este trabajo es de otro laboratorio. Inicia sesión con la cuenta correcta.",
    "Ce travail appartient à un autre laboratoire. Connectez-vous avec le bon compte.",
    "Dieser Auftrag gehört zu einem anderen Labor. Melden Sie sich mit dem richtigen Konto an.",
};

const std::array<const char*, 5> kFolderMissing = {
    "Cartella del lavoro {codice} non trovata (file non ancora scaricati o rimossi): apro la cartella principale.",
    "Folder for job {codice} not found (files not downloaded yet or removed): opening the main folder.",
    "Carpeta del trabajo {codice} no encontrada (archivos aún no descargados o eliminados): abro la carpeta principal.",
    "Dossier du travail {codice} introuvable (fichiers pas encore téléchargés ou supprimés) : ouverture du dossier principal.",
    "Ordner des Auftrags {codice} nicht gefunden (Dateien noch nicht heruntergeladen oder entfernt): Hauptordner wird geöffnet.",
};

const std::array<const char*, 5> kUnguarded = {
    "Il controllo che tiene in esecuzione una sola copia dell'app non è disponibile: un altro avvio può aprirne una seconda.",
    "The check that keeps a single copy of the app running is not available: another launch may open a second one.",
    "La comprobación que mantiene en ejecución una sola copia de la app no está disponible: otro inicio puede abrir una segunda.",
    "Le contrôle qui ne laisse tourner qu'une seule copie de l'app n'est pas disponible : un autre lancement peut en ouvrir une deuxième.",
    "Die Prüfung, die nur eine laufende Kopie der App zulässt, ist nicht verfügbar: ein weiterer Start kann eine zweite öffnen.",
};

// Nothing checks the bounds here. A Lang value of 5 or more would read past the end of every
// five-entry array.
size_t idx(Lang l) { return static_cast<size_t>(l); }

}  // namespace

const std::array<TrayItem, 8>& tray_menu() { return kMenu; }
// Returns a pointer into static storage, so it stays valid for the whole program.
const char* tray_label(const TrayItem& item, Lang lang) { return item.labels[idx(lang)]; }
std::string tray_hint_body(Lang lang) { return kHint[idx(lang)]; }
std::string tenant_mismatch_body(Lang lang) { return kTenant[idx(lang)]; }
std::string unguarded_body(Lang lang) { return kUnguarded[idx(lang)]; }

// Copies the translated template and then expands each "{codice}" placeholder in turn.
std::string job_folder_missing_body(Lang lang, const std::string& codice) {
    std::string s = kFolderMissing[idx(lang)];
    const std::string key = "{codice}";
    // The next search starts just after the text it inserted, so a code that itself contains
    // "{codice}" is not expanded again. For example, if the placeholder sits at position 22 and
    // the code is "A12", the next search starts at 25. An empty code removes every placeholder.
    for (size_t p = s.find(key); p != std::string::npos; p = s.find(key, p + codice.size())) s.replace(p, key.size(), codice);
    return s;
}

}  // namespace mvr::shell
