/*
 * Throws one exception of each kind and compares the text for the user with the text for the log.
 * The fallback text stands in both for an Error without a text and for an unknown library
 * exception.
 */
#include "platform/Error.h"

#include "support/QtPrinters.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

using namespace pontavo;

namespace {

// What reaches the phone or the panel is German; a library's own text stays in the log.
TEST(ErrorTextTest, OnlyGermanTextsReachTheUser) {
    struct Case {
        const char* name;
        std::exception_ptr error;
        QString localized;
        QString debug;
    };
    const std::vector<Case> cases{
        {"own error", std::make_exception_ptr(Error("Die Datei fehlt.", "open x: ENOENT")), "Die Datei fehlt.",
         "open x: ENOENT"},
        {"own error without text", std::make_exception_ptr(Error()), "Interner Fehler im Host.", ""},
        {"out of memory", std::make_exception_ptr(std::bad_alloc()),
         "Dem Host fehlt der Arbeitsspeicher für diese Aufgabe.", "std::bad_alloc"},
        {"library error", std::make_exception_ptr(std::length_error("basic_string::_M_create")),
         "Interner Fehler im Host.", "basic_string::_M_create"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            // Rethrowing keeps the exception's own type, so a catch by reference to the base still
            // lets both functions tell an Error or a bad_alloc from the rest.
            std::rethrow_exception(c.error);
        } catch (const std::exception& e) {
            EXPECT_EQ(localizedText(e), c.localized);
            EXPECT_EQ(debugText(e), c.debug);
        }
    }
}

} // namespace
