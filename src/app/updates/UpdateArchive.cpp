/*
 * Hashes a downloaded archive and unpacks it into a folder. Unpacking streams entry by entry from
 * a gzip and tar reader to a disk writer: each header is checked and rewritten before anything of
 * that entry is written. The first entry fixes the top folder's name, and later entries must lie
 * below the same one. Any problem ends in an exception at once, so a failed run can leave part of
 * the files behind.
 */
#include "app/updates/UpdateArchive.h"

#include "app/updates/UpdateError.h"

#include <QFile>

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>

namespace pontavo {

QString sha256Hex(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw Error(QStringLiteral("Die Datei „%1“ ließ sich nicht lesen.").arg(path),
                    QStringLiteral("open %1: %2").arg(path, file.errorString()));
    }
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr);
    QByteArray piece(1 << 20, Qt::Uninitialized);
    for (;;) {
        const qint64 n = file.read(piece.data(), piece.size());
        // Must come before the cast below, where a negative count would turn into a huge length.
        if (n < 0) {
            throw Error(QStringLiteral("Die Datei „%1“ ließ sich nicht lesen.").arg(path),
                        QStringLiteral("read %1: %2").arg(path, file.errorString()));
        }
        if (n == 0) break;
        EVP_DigestUpdate(context.get(), piece.constData(), size_t(n));
    }
    // The buffer fits the library's largest digest; the length says how much was filled, 32 bytes
    // for SHA-256, which makes 64 hexadecimal digits.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest, &length);
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(digest), int(length)).toHex());
}

namespace {

using Reader = std::unique_ptr<archive, decltype(&archive_read_free)>;
using Writer = std::unique_ptr<archive, decltype(&archive_write_free)>;

// The library leaves some failures without a text: a read that fails so ends where a gzip
// stream is cut off inside its closing checksum; for a write, `what` names the step.
[[noreturn]] void damaged(archive* a, const QString& what = QStringLiteral("die Datei endet vorzeitig")) {
    // The library's text may be null, which becomes an empty string and leads to the substitute
    // text, with the system error appended when a positive error number is set.
    QString fault = QString::fromUtf8(archive_error_string(a));
    if (fault.isEmpty()) {
        fault = archive_errno(a) > 0 ? what + QStringLiteral(" (") + QString::fromLocal8Bit(std::strerror(archive_errno(a))) + u')'
                                     : what;
    }
    throw UpdateError::rejected(QStringLiteral("Das Archiv ist beschädigt: ") + fault);
}

[[noreturn]] void refused(const QString& path) {
    throw UpdateError::rejected(QStringLiteral("Das Archiv enthält einen unzulässigen Eintrag: ") + path);
}

// The entry's path below the top folder ("" for the top folder itself); refuses the entry
// when it is absolute, climbs or lies outside `top` (set from the first entry).
QString pathBelowTop(const QString& path, QString& top) {
    if (path.isEmpty() || path.startsWith(u'/')) refused(path);
    QStringList parts;
    // Splitting drops empty parts and "." is skipped, so "./host//bin/x" becomes host, bin, x. As
    // the first entry it sets the top folder to "host" and yields "bin/x"; a later "other/y" is
    // then refused.
    for (const QString& part : path.split(u'/', Qt::SkipEmptyParts)) {
        if (part == u"..") refused(path);
        if (part != u".") parts << part;
    }
    // A path such as "./" names no top folder and is refused, so an archive must be packed with
    // its folder, not from inside it.
    if (parts.isEmpty()) refused(path);
    if (top.isEmpty()) top = parts.first();
    if (parts.first() != top) refused(path);
    parts.removeFirst();
    return parts.join(u'/');
}

} // namespace

void extractReleaseArchive(const QString& archivePath, const QString& destination) {
    Reader reader(archive_read_new(), archive_read_free);
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    if (archive_read_open_filename(reader.get(), QFile::encodeName(archivePath).constData(), 1 << 16) != ARCHIVE_OK) {
        damaged(reader.get());
    }
    Writer writer(archive_write_disk_new(), archive_write_free);
    // Entries are written to absolute paths below `destination`, checked before; the writer
    // still refuses to follow links or climb on its own.
    archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                     ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                     ARCHIVE_EXTRACT_NO_OVERWRITE);
    QString top;
    bool any = false;
    for (;;) {
        archive_entry* entry = nullptr;
        const int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF) break;
        // Warnings count as damage too, since anything but a plain success stops the extraction.
        if (status != ARCHIVE_OK) damaged(reader.get());
        const char* rawPath = archive_entry_pathname_utf8(entry);
        if (!rawPath) rawPath = archive_entry_pathname(entry);
        const QString path = QString::fromUtf8(rawPath ? rawPath : "");
        const mode_t type = archive_entry_filetype(entry);
        // Links are asked for directly because a hard link's entry may carry a regular file's
        // type.
        if (archive_entry_hardlink(entry) || archive_entry_symlink(entry) || (type != AE_IFREG && type != AE_IFDIR)) {
            refused(path);
        }
        const QString below = pathBelowTop(path, top);
        any = true;
        // The first entry may be the top folder or something below it; in the second case the name
        // is still taken from its path. A plain file in the top folder's place is refused.
        if (below.isEmpty()) {
            if (type != AE_IFDIR) refused(path);
            continue; // the top folder is `destination` itself
        }
        // Owner's rights only widen to reading for others; no set-id bits from the archive.
        const bool executable = archive_entry_perm(entry) & 0100;
        // The owner's execute bit alone decides for files: 0700 and 04755 both become 0755, while
        // 0600 becomes 0644. Folders get 0755 whatever the archive says.
        archive_entry_set_perm(entry, type == AE_IFDIR || executable ? 0755 : 0644);
        archive_entry_set_pathname_utf8(entry, (destination + u'/' + below).toUtf8().constData());
        const QString unwritten = QStringLiteral("„%1“ ließ sich nicht schreiben").arg(path);
        if (archive_write_header(writer.get(), entry) != ARCHIVE_OK) damaged(writer.get(), unwritten);
        if (type == AE_IFREG) {
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            for (;;) {
                // Each block brings its own offset, which is handed on so that gaps in a sparse
                // file stay where they belong.
                const int r = archive_read_data_block(reader.get(), &block, &size, &offset);
                if (r == ARCHIVE_EOF) break;
                if (r != ARCHIVE_OK) damaged(reader.get());
                if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK) {
                    damaged(writer.get(), unwritten);
                }
            }
        }
        if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK) damaged(writer.get(), unwritten);
    }
    // An archive holding just its top folder passes this test; the checks on the staged copy turn
    // it away for lacking the marker and the program.
    if (!any) throw UpdateError::rejected(QStringLiteral("Das Archiv ist leer."));
    // Closing applies the folders' times and rights that the writer held back until their contents
    // were written, so its failure counts as well.
    if (archive_write_close(writer.get()) != ARCHIVE_OK) {
        damaged(writer.get(), QStringLiteral("das Entpackte ließ sich nicht abschließen"));
    }
}

} // namespace pontavo
