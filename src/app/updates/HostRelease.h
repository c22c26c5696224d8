#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace pontavo {

// A release as the update manifest announces it. "dmg" is the address of the release archive,
// absolute or relative to the manifest's; "signature" is the base64 Ed25519 signature of
// `releaseSignedBytes`.
struct HostRelease {
    QString version;
    QString build;
    QString dmg;
    QString sha256;
    std::optional<QString> notes;
    QString signature;

    friend bool operator==(const HostRelease&, const HostRelease&) = default;
};

// Reads the manifest: an object with the strings "version", "build", "dmg" and "sha256",
// "notes" a string, null or missing, and "signature" a string or missing; other keys are
// ignored. Throws Error with the decoder's German text.
HostRelease decodeHostRelease(const QByteArray& json);

// What a release's signature covers: "pontavo-release-1\n" followed by version, build, the
// archive's SHA-256 in lower case and the notes (empty when none), each written as its UTF-8
// byte count in decimal, ":", the bytes and ",".
QByteArray releaseSignedBytes(const HostRelease& release, const QString& sha256);

// Checks the release's signature over its fields and `sha256` against an Ed25519 public key
// (32 raw bytes). Throws UpdateError::rejected: "Interner Fehler bei der Signaturprüfung."
// for an empty or unusable key, "Die Signatur gehört nicht zu Pontavo." for a signature that is
// missing, malformed or does not match.
void verifyReleaseSignature(const HostRelease& release, const QString& sha256, const QByteArray& publicKey);

} // namespace pontavo
