#pragma once

#include <QString>

#include <vector>

namespace pontavo {

// A permission mode the phone can choose for a conversation.
struct ZRAgentMode {
    QString id;
    QString name;
    QString explanation;

    // "auto", "manual" and "plan", in this order; texts looked up once, when first asked for.
    static const std::vector<ZRAgentMode>& all();
    // The mode with exactly this id, else the "auto" mode.
    static const ZRAgentMode& withID(const QString& id);

    friend bool operator==(const ZRAgentMode&, const ZRAgentMode&) = default;
};

} // namespace pontavo
