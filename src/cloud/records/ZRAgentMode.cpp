/*
 * Keeps the fixed list of agent modes and finds one by its identifier. withID searches the list
 * that all() builds once, so the references both return stay valid until the program's statics are
 * destroyed.
 */
#include "cloud/records/ZRAgentMode.h"

#include <QCoreApplication>

namespace pontavo {

const std::vector<ZRAgentMode>& ZRAgentMode::all() {
    // The translations are taken on the first call, so a translator installed later does not
    // change these texts. "auto" must stay first, because withID falls back to the front entry.
    static const std::vector<ZRAgentMode> modes{
        {QStringLiteral("auto"), QCoreApplication::translate("ZRAgentMode", "Automatisch"),
         QCoreApplication::translate("ZRAgentMode",
                                     "Der Agent entscheidet selbst, was er ohne Rückfrage tut, wie in Xcode.")},
        {QStringLiteral("manual"), QCoreApplication::translate("ZRAgentMode", "Jede Aktion bestätigen"),
         QCoreApplication::translate("ZRAgentMode",
                                     "Jeder nicht triviale Werkzeugaufruf kommt als Rückfrage aufs iPhone.")},
        {QStringLiteral("plan"), QCoreApplication::translate("ZRAgentMode", "Erst planen"),
         QCoreApplication::translate(
             "ZRAgentMode", "Der Agent legt zuerst einen Plan vor, den du freigibst, bevor er etwas ändert.")},
    };
    return modes;
}

const ZRAgentMode& ZRAgentMode::withID(const QString& id) {
    const auto& modes = all();
    for (const auto& mode : modes) {
        if (mode.id == id) return mode;
    }
    // An empty or unknown identifier ends here; the match is exact, so "Plan" gives "auto".
    return modes.front();
}

} // namespace pontavo
