/*
 * Turns the update manifest into a release and checks that its signature belongs to the expected
 * key. Decoding judges the JSON's shape alone, so a release that decodes is not yet authentic
 * until the signature check has passed. That check rebuilds the signed bytes from the fields and a
 * hash given by the caller, which may be the announced hash or one computed from the downloaded
 * archive.
 */
#include "app/updates/HostRelease.h"

#include "app/updates/UpdateError.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include <openssl/evp.h>

#include <memory>

namespace pontavo {

namespace {

[[noreturn]] void undecodable(const QString& detail) {
    throw Error(QStringLiteral("Die Daten konnten nicht gelesen werden, da sie das falsche Format haben."),
                QStringLiteral("update manifest: ") + detail);
}

QString requiredString(const QJsonObject& object, const char* key) {
    const QJsonValue value = object.value(QLatin1String(key));
    if (!value.isString()) undecodable(QStringLiteral("\"%1\" is missing or not a string").arg(QLatin1String(key)));
    return value.toString();
}

} // namespace

HostRelease decodeHostRelease(const QByteArray& json) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError) undecodable(error.errorString());
    if (!document.isObject()) undecodable(QStringLiteral("not an object"));
    const QJsonObject object = document.object();
    HostRelease release{
        .version = requiredString(object, "version"),
        .build = requiredString(object, "build"),
        .dmg = requiredString(object, "dmg"),
        .sha256 = requiredString(object, "sha256"),
    };
    // Null and missing both leave the notes unset, which signs the same as an empty text.
    const QJsonValue notes = object.value(QLatin1String("notes"));
    if (notes.isString()) {
        release.notes = notes.toString();
    } else if (!notes.isNull() && !notes.isUndefined()) {
        undecodable(QStringLiteral("\"notes\" is not a string"));
    }
    // A missing signature stays an empty text and passes here; verification refuses it later,
    // because it does not decode to 64 bytes.
    const QJsonValue signature = object.value(QLatin1String("signature"));
    if (signature.isString()) {
        release.signature = signature.toString();
    } else if (!signature.isUndefined()) {
        undecodable(QStringLiteral("\"signature\" is not a string"));
    }
    return release;
}

QByteArray releaseSignedBytes(const HostRelease& release, const QString& sha256) {
    QByteArray bytes = "pontavo-release-1\n";
    // The length in front keeps neighbouring fields apart: "1.2" and "3" become "3:1.2,1:3,",
    // while "1." and "23" become "2:1.,2:23,". Order and format must match the signing side byte
    // for byte.
    for (const QString& field : {release.version, release.build, sha256.toLower(), release.notes.value_or(QString())}) {
        const QByteArray utf8 = field.toUtf8();
        bytes += QByteArray::number(utf8.size()) + ':' + utf8 + ',';
    }
    return bytes;
}

void verifyReleaseSignature(const HostRelease& release, const QString& sha256, const QByteArray& publicKey) {
    using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
    using Context = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
    // A key of another length never reaches the library; it becomes a null key and fails with the
    // internal error below.
    Key key(publicKey.size() == 32 ? EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                                                 reinterpret_cast<const unsigned char*>(publicKey.constData()), 32)
                                   : nullptr,
            EVP_PKEY_free);
    Context context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // No digest is named because Ed25519 does its own hashing, which is also why the message is
    // verified in one call.
    if (!key || !context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
        throw UpdateError::rejected(QStringLiteral("Interner Fehler bei der Signaturprüfung."));
    }
    const auto decoded = QByteArray::fromBase64Encoding(release.signature.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    const QByteArray message = releaseSignedBytes(release, sha256);
    // The length is tested before the call, which is told to read 64 bytes in any case.
    if (!decoded || decoded.decoded.size() != 64 ||
        EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(decoded.decoded.constData()), 64,
                         reinterpret_cast<const unsigned char*>(message.constData()), message.size()) != 1) {
        throw UpdateError::rejected(QStringLiteral("Die Signatur gehört nicht zu Pontavo."));
    }
}

} // namespace pontavo
