/*
 * Holds the field encoders to a byte format that is spelled out here with QDataStream. Each set of
 * fields is first written by the reference function, then by both encoders, and the blob is
 * decoded again. Bytes are compared as well as values, since files already stored must stay
 * readable.
 */
#include "platform/clouddb/FieldCodec.h"

#include <QDataStream>
#include <QIODevice>

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

using namespace pontavo::clouddb;

namespace {

// The stored form as the data stream writes it: files written by either encoder must read alike.
QByteArray streamed(const FieldMap& fields) {
    QByteArray out;
    QDataStream s(&out, QIODevice::WriteOnly);
    s.setVersion(QDataStream::Qt_6_4);
    // The header is one byte with the value 1 and a 32-bit count of the entries.
    s << quint8(1) << quint32(fields.size());
    for (const auto& [key, value] : fields) {
        // The type tag is the position in the variant, so reordering the alternatives would change
        // the stored format.
        s << key << quint8(value.index());
        std::visit(
            [&s](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                // An invalid date is written as the smallest qint64, which keeps it apart from 0,
                // the valid start of 1970.
                if constexpr (std::is_same_v<T, QDateTime>)
                    s << (v.isValid() ? v.toMSecsSinceEpoch() : std::numeric_limits<qint64>::min());
                else if constexpr (std::is_same_v<T, Asset>) s << v.filePath;
                else s << v;
            },
            value);
    }
    return out;
}

TEST(FieldCodecTest, WritesTheDataStreamsBytesAndReadsThemBack) {
    const std::vector<FieldMap> cases = {
        {},
        {{QStringLiteral("text"), QStringLiteral("Grüße 👋")},
         {QStringLiteral("empty"), QStringLiteral("")},
         {QStringLiteral("null"), QString()},
         {QString(), QStringLiteral("a key that is null")}},
        {{QStringLiteral("min"), std::numeric_limits<qint64>::min()},
         {QStringLiteral("max"), std::numeric_limits<qint64>::max()},
         {QStringLiteral("real"), -2.5e300},
         {QStringLiteral("negativeZero"), -0.0},
         {QStringLiteral("infinite"), std::numeric_limits<double>::infinity()}},
        {{QStringLiteral("when"), QDateTime::fromMSecsSinceEpoch(1'700'000'000'123, Qt::UTC)},
         {QStringLiteral("before1970"), QDateTime::fromMSecsSinceEpoch(-86'400'001, Qt::UTC)},
         {QStringLiteral("never"), QDateTime()}},
        {{QStringLiteral("bytes"), QByteArray("\x00\x01\xff", 3)},
         {QStringLiteral("emptyBytes"), QByteArray("")},
         {QStringLiteral("nullBytes"), QByteArray()},
         {QStringLiteral("asset"), Asset{QStringLiteral("0f3c9a")}}},
        {{QStringLiteral("list"), QStringList{QStringLiteral("a"), QString(), QStringLiteral(""), QStringLiteral("ü")}},
         {QStringLiteral("emptyList"), QStringList{}},
         {QStringLiteral("long"), QString(70'000, QChar(u'x'))}},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        // Streamed first: an encoder that touched its input (a null string made empty) would
        // otherwise hide it.
        const QByteArray expected = streamed(cases[i]);
        const QByteArray blob = encodeFields(cases[i]);
        // The bytes show what the value comparison below cannot: Qt treats a null and an empty
        // string as equal, and -0.0 equals 0.0, yet each is stored differently. Hex makes a
        // mismatch readable.
        EXPECT_EQ(blob.toHex().toStdString(), expected.toHex().toStdString()) << "case " << i;
        // The one-walk encoder of fields without assets writes the same, and declines the others.
        const bool withAsset = std::any_of(cases[i].begin(), cases[i].end(), [](const auto& entry) {
            return std::holds_alternative<Asset>(entry.second);
        });
        // For a set with an asset the expected result is no value at all, not a partial blob.
        EXPECT_EQ(encodeFieldsWithoutAssets(cases[i]), withAsset ? std::nullopt : std::optional(expected))
            << "case " << i;
        const auto back = decodeFields(blob);
        ASSERT_TRUE(back) << "case " << i;
        EXPECT_EQ(*back, cases[i]) << "case " << i;
    }
}

} // namespace
