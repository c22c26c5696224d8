/*
 * Generates an Ed25519 key pair for each SigningKey object, signs the bytes that
 * releaseSignedBytes lays out for a release, and turns the result into manifest JSON.
 * Independently of that, it packs a list of entries into a gzipped tar in memory and hashes bytes
 * to hex. A test that needs a matching archive builds it first, puts its hash into the release and
 * signs last, because a field changed after signing no longer fits the signature.
 */
#pragma once

// Signed manifests and release archives for the update tests, written with OpenSSL and
// libarchive directly rather than through the code under test.

#include "app/updates/HostRelease.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>

#include <memory>

namespace pontavo::test {

class SigningKey {
public:
    SigningKey() {
        EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
        EVP_PKEY_keygen_init(context);
        EVP_PKEY_keygen(context, &m_key);
        EVP_PKEY_CTX_free(context);
    }
    ~SigningKey() { EVP_PKEY_free(m_key); }

    QByteArray publicKey() const {
        QByteArray raw(32, '\0');
        size_t length = 32;
        // The length is read as the buffer size going in and overwritten with the bytes written. A
        // raw Ed25519 public key is 32 bytes.
        EVP_PKEY_get_raw_public_key(m_key, reinterpret_cast<unsigned char*>(raw.data()), &length);
        return raw;
    }
    QString sign(const QByteArray& message) const {
        EVP_MD_CTX* context = EVP_MD_CTX_new();
        // No digest is named, since Ed25519 does its own hashing. OpenSSL therefore takes the
        // message in the single EVP_DigestSign call below, not in pieces.
        EVP_DigestSignInit(context, nullptr, nullptr, nullptr, m_key);
        QByteArray signature(64, '\0');
        size_t length = 64;
        EVP_DigestSign(context, reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(message.constData()), message.size());
        EVP_MD_CTX_free(context);
        return QString::fromLatin1(signature.toBase64());
    }
    // The release with its signature over its own fields.
    HostRelease signedRelease(HostRelease release) const {
        release.signature = sign(releaseSignedBytes(release, release.sha256));
        return release;
    }

private:
    EVP_PKEY* m_key = nullptr;
};

inline QByteArray manifestJson(const HostRelease& r) {
    QJsonObject o{{QStringLiteral("version"), r.version}, {QStringLiteral("build"), r.build},
                  {QStringLiteral("dmg"), r.dmg},         {QStringLiteral("sha256"), r.sha256}};
    // Missing notes or an empty signature leave the key out altogether, so clearing a signature
    // gives a manifest without one.
    if (r.notes) o.insert(QStringLiteral("notes"), *r.notes);
    if (!r.signature.isEmpty()) o.insert(QStringLiteral("signature"), r.signature);
    // The default format is indented, with a space after each colon; UpdateCheckerTest edits this
    // text and relies on that.
    return QJsonDocument(o).toJson();
}

// One entry of a test archive.
struct ArchiveEntry {
    enum class Kind { file, folder, symlink, hardlink };
    QString path;
    Kind kind = Kind::file;
    QByteArray content;
    QString target; // for links
    int perm = 0644;
};

inline ArchiveEntry file(const QString& path, const QByteArray& content, int perm = 0644) {
    return {path, ArchiveEntry::Kind::file, content, {}, perm};
}
inline ArchiveEntry folder(const QString& path) { return {path, ArchiveEntry::Kind::folder, {}, {}, 0755}; }

inline QByteArray tarGz(const QList<ArchiveEntry>& entries) {
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    // A fixed 4 MiB, the most an archive can take up here. libarchive writes through the raw
    // pointer, so the array must not be resized until the archive is closed.
    QByteArray out(4 << 20, '\0');
    size_t used = 0;
    archive_write_open_memory(a, out.data(), size_t(out.size()), &used);
    for (const ArchiveEntry& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.path.toUtf8().constData());
        archive_entry_set_perm(entry, e.perm);
        switch (e.kind) {
        case ArchiveEntry::Kind::file:
            archive_entry_set_filetype(entry, AE_IFREG);
            // The tar header carries the size, so it has to be set before the header is written.
            archive_entry_set_size(entry, e.content.size());
            break;
        case ArchiveEntry::Kind::folder: archive_entry_set_filetype(entry, AE_IFDIR); break;
        case ArchiveEntry::Kind::symlink:
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, e.target.toUtf8().constData());
            break;
        // A hard link is a regular entry that names its target and has no data of its own, which
        // is why only Kind::file writes content below.
        case ArchiveEntry::Kind::hardlink:
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_hardlink(entry, e.target.toUtf8().constData());
            break;
        }
        archive_write_header(a, entry);
        if (e.kind == ArchiveEntry::Kind::file) archive_write_data(a, e.content.constData(), e.content.size());
        archive_entry_free(entry);
    }
    // Closing flushes the end of the tar and gzip streams; only then is the used count final for
    // truncate.
    archive_write_close(a);
    archive_write_free(a);
    out.truncate(qsizetype(used));
    return out;
}

inline QString sha256Of(const QByteArray& bytes) {
    unsigned char digest[32];
    unsigned int length = 32;
    EVP_Digest(bytes.constData(), size_t(bytes.size()), digest, &length, EVP_sha256(), nullptr);
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(digest), 32).toHex());
}

} // namespace pontavo::test
