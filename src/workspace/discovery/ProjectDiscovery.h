#pragma once

#include "platform/async/Task.h"
#include "workspace/xcode/XcodeChats.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

#include <optional>

namespace pontavo {

// One agent session transcript on disk that belongs to this host's world: an Xcode assistant
// conversation or a session the host started itself.
struct SessionSummary {
    QString id;    // the file name without ".jsonl", in the case found on disk
    QString title; // the Xcode conversation's name, else the first real user text (80 characters)
    QDateTime lastActivity; // the file's modification time; distantPast() when unknown
    QString fileURL;        // the transcript's file path
    // The transcript's size when it was listed, -1 when unknown: a reader that has read this
    // far needs no look of its own. Not part of what the session is, so not compared.
    qint64 fileSize = -1;

    friend bool operator==(const SessionSummary& a, const SessionSummary& b) {
        return a.id == b.id && a.title == b.title && a.lastActivity == b.lastActivity && a.fileURL == b.fileURL;
    }

    // The earliest date, for files whose modification time cannot be read.
    static QDateTime distantPast();

    // "purgedSessionIDs": the lower-cased sessions the phone purged.
    static QSet<QString> purgedIDs();
    static void markPurged(const QString& sessionID);
    // Removes the whole list.
    static void clearPurged();
    // "hostCreatedSessionIDs": the lower-cased sessions the host started; stored once.
    static void markHostCreated(const QString& sessionID);

    // What the head of a transcript says: its first user text fit for a title and its first
    // working directory. Reads 128 KiB chunks until both are known, at most about 32 MiB.
    struct Head {
        std::optional<QString> title;
        std::optional<QString> cwd;
        friend bool operator==(const Head&, const Head&) = default;
    };
    static Head readHead(const QString& file);
};

size_t qHash(const SessionSummary& session, size_t seed = 0);

// One project folder of agent sessions.
struct ProjectSummary {
    QString path;                    // the working directory named by its sessions
    QList<SessionSummary> sessions;  // at least one, newest first

    friend bool operator==(const ProjectSummary&, const ProjectSummary&) = default;

    // ~/Library/Developer/Xcode/CodingAssistant/ClaudeAgentConfig/projects
    static QString projectsFolder();

    // Every project of the projects folder, newest first. Blocking; never fails.
    static QList<ProjectSummary> scanAll(const QString& projectsFolder, const QHash<QString, XcodeChat>& chats);

    struct FolderScan {
        std::optional<QString> cwd;
        QList<SessionSummary> sessions; // in listing order
    };
    static FolderScan scanFolder(const QString& folder, const QHash<QString, XcodeChat>& chats);

    // All of discovery at once, blocking: Xcode's conversations, then the projects.
    static QList<ProjectSummary> load();

    // Discovery watches the folders it lists and hands back what a folder without a change
    // gave before; where no watch can be had it remembers the listings of unchanged folders and
    // what unchanged transcripts and conversation files gave. This forgets it all and ends the
    // watches (benchmarks measure the first scan with it).
    static void clearCaches();
};

size_t qHash(const ProjectSummary& project, size_t seed = 0);

// The projects with their sessions, computed afresh on a background thread. Never fails.
Task<QList<ProjectSummary>> loadProjectSummaries();

} // namespace pontavo
