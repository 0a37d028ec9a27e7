/*
 * Keeps the native texts of the tray, dialogs, notices and start-up errors in five languages, one
 * row per Text id, and hands out one column of a row. The catalogue is a compile-time array in
 * which a row's position must equal its id. A static_assert checks that, so native_text can index
 * by id with no search. native_text passes the language through lang_at, so an out-of-range UiLang
 * value reads the English column. fill_placeholder then puts a value where a fetched text names it
 * in braces; the texts here use {codice}, {path}, {n} and {v}.
 */
#include "language/native_texts.h"

#include "base/concat.h"

namespace mvr {
namespace {

using Catalogue = std::array<TextRow, static_cast<std::size_t>(Text::Count)>;

// Columns: it, en, es, fr, de.
constexpr Catalogue kCatalogue = {{
    {Text::TrayShow, "Mostra finestra", "Show window", "Mostrar ventana", "Afficher la fenêtre", "Fenster anzeigen"},
    {Text::TrayOpenFolder, "Apri cartella", "Open folder", "Abrir carpeta", "Ouvrir le dossier", "Ordner öffnen"},
    {Text::TrayTogglePolling, "Sospendi / Riprendi sincronizzazione", "Pause / Resume sync",
     "Pausar / Reanudar sincronización", "Suspendre / Reprendre la synchronisation",
     "Synchronisierung anhalten / fortsetzen"},
    {Text::TrayOpenSettings, "Impostazioni", "Settings", "Configuración", "Paramètres", "Einstellungen"},
    {Text::TrayUpdateApp, "Aggiorna app", "Update app", "Actualizar app", "Mettre à jour l'app", "App aktualisieren"},
    {Text::TrayLogout, "Logout", "Log out", "Cerrar sesión", "Déconnexion", "Abmelden"},
    {Text::TrayQuit, "Esci", "Quit", "Salir", "Quitter", "Beenden"},
    {Text::TrayHint,
     "L'app continua in background: la trovi nell'icona vicino all'orologio. Per chiuderla del tutto usa «Esci» dal "
     "menu dell'icona.",
     "The app keeps running in the background: find it in the icon near the clock. To quit completely use \"Quit\" "
     "from the icon menu.",
     "La app sigue en segundo plano: la encuentras en el icono junto al reloj. Para cerrarla del todo usa «Salir» en "
     "el menú del icono.",
     "L'app continue en arrière-plan : retrouvez-la dans l'icône près de l'horloge. Pour quitter complètement, "
     "utilisez « Quitter » dans le menu de l'icône.",
     "Die App läuft im Hintergrund weiter: Sie finden sie im Symbol neben der Uhr. Zum vollständigen Beenden „Beenden“ "
     "im Symbolmenü verwenden."},
    {Text::TenantMismatch, "Questa lavorazione è di un altro laboratorio. Accedi con l'account corretto.",
     "This job belongs to another lab. Sign in with the correct account.",
     "Este trabajo es de otro laboratorio. Inicia sesión con la cuenta correcta.",
     "Ce travail appartient à un autre laboratoire. Connectez-vous avec le bon compte.",
     "Dieser Auftrag gehört zu einem anderen Labor. Melden Sie sich mit dem richtigen Konto an."},
    {Text::JobFolderMissing,
     "Cartella del lavoro {codice} non trovata (file non ancora scaricati o rimossi): apro la cartella principale.",
     "Folder for job {codice} not found (files not downloaded yet or removed): opening the main folder.",
     "Carpeta del trabajo {codice} no encontrada (archivos aún no descargados o eliminados): abro la carpeta "
     "principal.",
     "Dossier du travail {codice} introuvable (fichiers pas encore téléchargés ou supprimés) : ouverture du dossier "
     "principal.",
     "Ordner des Auftrags {codice} nicht gefunden (Dateien noch nicht heruntergeladen oder entfernt): Hauptordner wird "
     "geöffnet."},
    {Text::StartFailed, "Impossibile avviare Mevrano Fetchwell", "Mevrano Fetchwell could not start",
     "No se pudo iniciar Mevrano Fetchwell", "Impossible de démarrer Mevrano Fetchwell",
     "Mevrano Fetchwell konnte nicht gestartet werden"},
    {Text::Unguarded,
     "Il controllo che tiene in esecuzione una sola copia dell'app non è disponibile: un altro avvio può aprirne una "
     "seconda.",
     "The check that keeps a single copy of the app running is not available: another launch may open a second one.",
     "La comprobación que mantiene en ejecución una sola copia de la app no está disponible: otro inicio puede abrir "
     "una segunda.",
     "Le contrôle qui ne laisse tourner qu'une seule copie de l'app n'est pas disponible : un autre lancement peut en "
     "ouvrir une deuxième.",
     "Die Prüfung, die nur eine laufende Kopie der App zulässt, ist nicht verfügbar: ein weiterer Start kann eine "
     "zweite öffnen."},
    {Text::NoSessionBus,
     "Il bus di sessione del desktop non risponde: l'icona va nell'area di notifica classica, le notifiche del desktop "
     "non vengono mostrate e l'accesso non può essere salvato nel portachiavi.",
     "The desktop session's message bus does not answer: the icon goes to the classic system tray, desktop "
     "notifications are not shown and the sign-in cannot be saved in the keyring.",
     "El bus de sesión del escritorio no responde: el icono va al área de notificación clásica, las notificaciones "
     "del escritorio no se muestran y el inicio de sesión no se puede guardar en el llavero.",
     "Le bus de session du bureau ne répond pas : l'icône va dans la zone de notification classique, les "
     "notifications du bureau ne sont pas affichées et la connexion ne peut pas être enregistrée dans le trousseau.",
     "Der Sitzungsbus des Desktops antwortet nicht: Das Symbol kommt in den klassischen Infobereich, "
     "Desktop-Benachrichtigungen werden nicht angezeigt und die Anmeldung kann nicht im Schlüsselbund gespeichert "
     "werden."},
    {Text::AgentNoAnswer,
     "Mevrano Fetchwell è già in esecuzione ma non risponde. Chiudilo (o termina il processo mvr-fetchwell) e avvialo "
     "di nuovo.",
     "Mevrano Fetchwell is already running but does not answer. Close it (or end the mvr-fetchwell process) and start "
     "it again.",
     "Mevrano Fetchwell ya se está ejecutando pero no responde. Ciérralo (o termina el proceso mvr-fetchwell) e "
     "inícialo de nuevo.",
     "Mevrano Fetchwell est déjà en cours d'exécution mais ne répond pas. Fermez-le (ou terminez le processus "
     "mvr-fetchwell) et relancez-le.",
     "Mevrano Fetchwell läuft bereits, antwortet aber nicht. Beenden Sie es (oder den Prozess mvr-fetchwell) und "
     "starten Sie es erneut."},
    {Text::StartDataFolder, "La cartella dei dati non si può usare: {path}", "The data folder cannot be used: {path}",
     "No se puede usar la carpeta de datos: {path}", "Le dossier des données est inutilisable : {path}",
     "Der Datenordner kann nicht verwendet werden: {path}"},
    {Text::StartDatabase, "Il database locale non si può aprire: {path}", "The local database cannot be opened: {path}",
     "No se puede abrir la base de datos local: {path}", "Impossible d'ouvrir la base de données locale : {path}",
     "Die lokale Datenbank kann nicht geöffnet werden: {path}"},
    {Text::StartNoHome, "La cartella dell'utente non è nota.", "The user's home folder is not known.",
     "No se conoce la carpeta del usuario.", "Le dossier de l'utilisateur est inconnu.",
     "Der Benutzerordner ist nicht bekannt."},
    {Text::StartOther, "Un errore inatteso ha fermato l'avvio: il log ne riporta il motivo.",
     "An unexpected error stopped the start: the log gives its reason.",
     "Un error inesperado detuvo el inicio: el registro indica el motivo.",
     "Une erreur inattendue a arrêté le démarrage : le journal en donne la raison.",
     "Ein unerwarteter Fehler hat den Start angehalten: das Protokoll nennt den Grund."},
    {Text::OneNewFile, "✓ 1 nuovo file scaricato", "✓ 1 new file downloaded", "✓ 1 archivo nuevo descargado",
     "✓ 1 nouveau fichier téléchargé", "✓ 1 neue Datei heruntergeladen"},
    {Text::NewFiles, "✓ {n} nuovi file scaricati", "✓ {n} new files downloaded", "✓ {n} archivos nuevos descargados",
     "✓ {n} nouveaux fichiers téléchargés", "✓ {n} neue Dateien heruntergeladen"},
    {Text::Collisions, "{n} file in conflitto (stesso nome, contenuto diverso). Apri la scheda MVR.",
     "{n} files in conflict (same name, different content). Open the MVR job.",
     "{n} archivos en conflicto (mismo nombre, contenido distinto). Abre la ficha MVR.",
     "{n} fichiers en conflit (même nom, contenu différent). Ouvrez la fiche MVR.",
     "{n} Dateien im Konflikt (gleicher Name, anderer Inhalt). MVR-Auftrag öffnen."},
    {Text::UpdateNoticeTitle, "Aggiornamento disponibile", "Update available", "Actualización disponible",
     "Mise à jour disponible", "Aktualisierung verfügbar"},
    {Text::UpdateNoticeBody,
     "La versione {v} è pronta. Per applicarla basta riavviare l'app, non il PC (pochi secondi): menu tray → «Aggiorna "
     "app».",
     "Version {v} is ready. To apply it just restart the app, not the PC (a few seconds): tray menu → \"Update app\".",
     "La versión {v} está lista. Para aplicarla basta con reiniciar la app, no el PC (unos segundos): menú bandeja → "
     "«Actualizar app».",
     "La version {v} est prête. Pour l'appliquer, redémarrez juste l'app, pas le PC (quelques secondes) : menu barre → "
     "« Mettre à jour l'app ».",
     "Version {v} ist bereit. Zum Anwenden einfach die App neu starten, nicht den PC (wenige Sekunden): Tray-Menü → "
     "„App aktualisieren“."},
    {Text::NoUpdate, "Nessun aggiornamento disponibile.", "No update available.", "No hay actualizaciones disponibles.",
     "Aucune mise à jour disponible.", "Keine Aktualisierung verfügbar."},
    {Text::UpdateFailed,
     "L'aggiornamento non è stato installato: la nuova versione non si è avviata. Resta in uso questa versione.",
     "The update was not installed: the new version did not start. This version stays in use.",
     "La actualización no se instaló: la nueva versión no se inició. Se sigue usando esta versión.",
     "La mise à jour n'a pas été installée : la nouvelle version n'a pas démarré. Cette version reste utilisée.",
     "Die Aktualisierung wurde nicht installiert: Die neue Version ist nicht gestartet. Diese Version bleibt in "
     "Gebrauch."},
    {Text::UpdateRolledBack,
     "L'aggiornamento è stato annullato: la nuova versione non ha funzionato come doveva. È di nuovo in uso la "
     "versione precedente.",
     "The update was undone: the new version did not run as it should. The previous version is in use again.",
     "La actualización se deshizo: la nueva versión no funcionó como debía. Vuelve a usarse la versión anterior.",
     "La mise à jour a été annulée : la nouvelle version n'a pas fonctionné comme prévu. La version précédente est "
     "de nouveau utilisée.",
     "Die Aktualisierung wurde rückgängig gemacht: Die neue Version lief nicht wie vorgesehen. Die vorige Version ist "
     "wieder in Gebrauch."},
    {Text::UpdateRefused,
     "L'aggiornamento non è stato installato: questa copia di Mevrano Fetchwell non può sostituire la propria "
     "cartella. Installa la nuova versione come è stata installata questa.",
     "The update was not installed: this copy of Mevrano Fetchwell cannot replace its own folder. Install the new "
     "version the way this one was installed.",
     "La actualización no se instaló: esta copia de Mevrano Fetchwell no puede sustituir su propia carpeta. Instala "
     "la nueva versión como se instaló esta.",
     "La mise à jour n'a pas été installée : cette copie de Mevrano Fetchwell ne peut pas remplacer son propre "
     "dossier. Installez la nouvelle version comme celle-ci a été installée.",
     "Die Aktualisierung wurde nicht installiert: Diese Kopie von Mevrano Fetchwell kann ihren eigenen Ordner nicht "
     "ersetzen. Installieren Sie die neue Version so, wie diese installiert wurde."},
    {Text::UpdateNoSpace,
     "L'aggiornamento non è stato installato: il disco è pieno. Libera dello spazio: l'aggiornamento sarà di nuovo "
     "pronto con il prossimo scaricamento.",
     "The update was not installed: the disk is full. Free some space: the update will be ready again with the next "
     "download.",
     "La actualización no se instaló: el disco está lleno. Libera espacio: la actualización volverá a estar lista con "
     "la próxima descarga.",
     "La mise à jour n'a pas été installée : le disque est plein. Libérez de l'espace : la mise à jour sera de "
     "nouveau prête au prochain téléchargement.",
     "Die Aktualisierung wurde nicht installiert: Die Festplatte ist voll. Geben Sie Speicherplatz frei: Die "
     "Aktualisierung ist mit dem nächsten Download wieder bereit."},
    {Text::DialogOk, "OK", "OK", "Aceptar", "OK", "OK"},
    {Text::DialogCancel, "Annulla", "Cancel", "Cancelar", "Annuler", "Abbrechen"},
    {Text::DialogYes, "Sì", "Yes", "Sí", "Oui", "Ja"},
    {Text::DialogNo, "No", "No", "No", "Non", "Nein"},
    {Text::DialogClose, "Chiudi", "Close", "Cerrar", "Fermer", "Schließen"},
    {Text::DialogOpen, "Apri", "Open", "Abrir", "Ouvrir", "Öffnen"},
    {Text::DialogSelect, "Seleziona", "Select", "Seleccionar", "Sélectionner", "Auswählen"},
    {Text::DialogSave, "Salva", "Save", "Guardar", "Enregistrer", "Speichern"},
    {Text::DialogOpenTitle, "Apri un file", "Open a file", "Abrir un archivo", "Ouvrir un fichier", "Datei öffnen"},
    {Text::DialogFolderTitle, "Scegli una cartella", "Choose a folder", "Elige una carpeta", "Choisir un dossier",
     "Ordner auswählen"},
    {Text::DialogSaveTitle, "Salva con nome", "Save as", "Guardar como", "Enregistrer sous", "Speichern unter"},
}};

// Runs at compile time over the whole array. A row left out does not shrink the array: the
// trailing elements are value-initialised, with id 0 and null texts, so the id or null check
// fails. A row with fewer than five texts leaves its last columns null, and a row out of place
// carries the wrong id. More rows than Text::Count does not compile at all.
constexpr bool rows_in_order_and_complete() {
    // kCatalogue.size() is Text::Count by the Catalogue type, so every position from 0 up to the
    // last id is checked.
    for (std::size_t i = 0; i < kCatalogue.size(); ++i) {
        // This equality is what lets native_text use the id's number as the row index; without it,
        // two swapped rows would hand out each other's message with no error.
        if (kCatalogue[i].id != static_cast<Text>(i)) return false;
        // A null column would reach callers of native_text as a null C string, so every column is
        // refused here when null.
        for (const char* t : kCatalogue[i].by_lang)
            if (t == nullptr) return false;
    }
    return true;
}
// A failure here stops the build, so a new Text enumerator needs its row, in the same place as in
// the enum, before anything compiles.
static_assert(rows_in_order_and_complete(), "one row per text, in the order of Text, with every column filled");

}  // namespace

// The array has static storage, so this reference and every text pointer in it stay valid for the
// whole program.
const Catalogue& text_catalogue() { return kCatalogue; }

// Values 0 to 4 map to themselves. Anything else, such as a value 7 made by a cast, gives English,
// the same fallback lang_from_text uses for an unknown prefix.
UiLang lang_at(std::size_t index) { return index < kUiLangCount ? static_cast<UiLang>(index) : UiLang::En; }

// id must name a real text, below Text::Count, since it indexes the array directly. The result
// points into a string literal, is non-null by the static_assert, and needs no freeing.
const char* native_text(Text id, UiLang lang) {
    // The language goes through lang_at before it indexes by_lang, so the column is always 0 to 4;
    // for example, a UiLang value of 9 reads column 1, English.
    return kCatalogue[static_cast<std::size_t>(id)]
        .by_lang[static_cast<std::size_t>(lang_at(static_cast<std::size_t>(lang)))];
}

// Replaces every occurrence of the key, left to right, and copies the rest unchanged. A text
// without the key comes back as it was, and an empty text gives an empty string. The search runs
// over the input, never over out, so a value that itself holds the key is not expanded again.
// Example: text "a{n}b{n}", name "n", value "7". The key is found at 1, giving "a7", and at moves
// to 4; it is found at 5, giving "a7b7", and at moves to 8; the next search fails and appends the
// empty tail.
std::string fill_placeholder(std::string_view text, std::string_view name, std::string_view value) {
    // The key is the name between braces, as the catalogue writes its placeholders: name "n" gives
    // "{n}".
    const std::string key = concat("{", name, "}");
    std::string out;
    // This is a lower bound only: out grows when the value is longer than the key.
    out.reserve(text.size());
    // at marks the first byte of text not yet copied; the loop ends only through the return, once
    // no further key is found.
    for (std::size_t at = 0;;) {
        std::size_t found = text.find(key, at);
        // This is the last pass: substr(at) is valid even when at equals text.size(), because at
        // never moves past the end.
        if (found == std::string_view::npos) {
            out.append(text.substr(at));
            return out;
        }
        // Copies the text between the previous match and this one, then the value in place of the
        // key.
        out.append(text.substr(at, found - at)).append(value);
        // Resuming after the whole key keeps matches from overlapping.
        at = found + key.size();
    }
}

}  // namespace mvr
