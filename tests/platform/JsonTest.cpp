/*
 * Feeds broken documents to the parser and compares the complete message of the JsonError,
 * position included.
 */
#include "platform/Json.h"
#include "support/QtPrinters.h"

#include <gtest/gtest.h>

using namespace pontavo;

namespace {

// What the phone reads for text that is no JSON document: German, with the position.
TEST(JsonTest, ADocumentThatIsNoJsonFailsWithAGermanText) {
    // The position is where the parser gave up, which need not be the start of the faulty part: in
    // "[1 2]" the 2 is at offset 3 but the text says 4, while in "{} x" the 3 is the offset of the
    // x.
    const struct {
        QByteArray bytes;
        QString text;
    } cases[] = {
        {"{", "Ungültiges JSON an Position 1: ein Objekt ist nicht abgeschlossen"},
        {"[1 2]", "Ungültiges JSON an Position 4: zwischen zwei Werten fehlt das Komma"},
        {"{\"a\" 1}", "Ungültiges JSON an Position 6: nach einem Namen fehlt der Doppelpunkt"},
        {"{\"a\": nul}", "Ungültiges JSON an Position 7: ein Wert ist ungültig"},
        {"[\"abc", "Ungültiges JSON an Position 6: eine Zeichenkette ist nicht abgeschlossen"},
        {"{} x", "Ungültiges JSON an Position 3: nach dem Dokument folgt weiterer Text"},
        {"[-]", "Ungültiges JSON an Position 2: eine Zahl ist ungültig"},
        {"", "Ungültiges JSON an Position 0: ein Wert ist ungültig"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes.toStdString());
        try {
            parseJsonDocument(c.bytes);
            // This failure does not end the test, so the remaining cases still run.
            ADD_FAILURE() << "read as JSON";
        } catch (const JsonError& error) {
            EXPECT_EQ(error.localizedDescription().toStdString(), c.text.toStdString());
        }
    }
}

} // namespace
