#include "session/notifications.h"

#include <gtest/gtest.h>

using mvr::UiLang;

TEST(NotificationTexts, NewFilesSingularAndPlural) {
    EXPECT_EQ(mvr::new_files_text(UiLang::De, 1), "✓ 1 neue Datei heruntergeladen");
    EXPECT_EQ(mvr::new_files_text(UiLang::Fr, 12), "✓ 12 nouveaux fichiers téléchargés");
    EXPECT_EQ(mvr::new_files_text(UiLang::It, 0), "✓ 0 nuovi file scaricati");
    EXPECT_EQ(mvr::new_files_text(UiLang::En, 18446744073709551615ull), "✓ 18446744073709551615 new files downloaded");
    EXPECT_EQ(mvr::new_files_text(UiLang::Es, 1), "✓ 1 archivo nuevo descargado");
}

TEST(NotificationTexts, CollisionsHaveNoSingular) {
    EXPECT_EQ(mvr::collisions_text(UiLang::En, 1), "1 files in conflict (same name, different content). Open the MVR job.");
    EXPECT_EQ(mvr::collisions_text(UiLang::It, 3),
              "3 file in conflitto (stesso nome, contenuto diverso). Apri la scheda MVR.");
}
