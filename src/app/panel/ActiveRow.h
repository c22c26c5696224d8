#pragma once

#include "cloud/records/ZRConversation.h"

#include <QWidget>

namespace pontavo {

// One conversation at work in the panel: an orange symbol when it waits for the user, else a
// spinner; its title on one line and its project beneath.
class ActiveRow : public QWidget {
    Q_OBJECT

public:
    explicit ActiveRow(const ZRConversation& conversation, QWidget* parent = nullptr);

    const ZRConversation& conversation() const { return m_conversation; }
    bool showsWaitingSymbol() const { return m_waiting; }

private:
    ZRConversation m_conversation;
    bool m_waiting = false;
};

} // namespace pontavo
