// SPDX-License-Identifier: BSD-3-Clause
#ifndef MVQTDATASTREAMSIGNALSERIALIZER_H
#define MVQTDATASTREAMSIGNALSERIALIZER_H

#include "serialization/mvqtabstractsignalserializer.h"

QT_BEGIN_NAMESPACE
class QDataStream;
QT_END_NAMESPACE

// The wire format: a 4-byte little-endian body length, then a QDataStream body
// holding the UTF-8 name, one count byte and that many QVariants.
class MvQtDataStreamSignalSerializer : public MvQtAbstractSignalSerializer
{
public:
    MvQtDataStreamSignalSerializer();
    ~MvQtDataStreamSignalSerializer() override;

    QByteArray serialize(const QString &name, const QVariant &a0 = QVariant(), const QVariant &a1 = QVariant(),
                         const QVariant &a2 = QVariant(), const QVariant &a3 = QVariant(),
                         const QVariant &a4 = QVariant(), const QVariant &a5 = QVariant(),
                         const QVariant &a6 = QVariant(), const QVariant &a7 = QVariant()) const override;
    QByteArray serialize(const QByteArray &utf8Name, const QVariant *values) const override;
    MvQtMessage deserialize(QByteArray &buffer) const override;
    bool check(const QByteArray &buffer) const override;

    FrameStatus frameStatus(const QByteArray &buffer, int offset) const override;
    MvQtMessage deserializeAt(const QByteArray &buffer, int *offset) const override;
    MvQtDecodedFrame decodeAt(const QByteArray &buffer, int *offset) const override;
    void decodeInto(const QByteArray &buffer, int *offset, MvQtDecodedFrame *frame) const override;
    bool isAccepted(const QByteArray &frame, const char *operation) const override;

    // QDataStream version of every stream made; 0 keeps the stream's default.
    int version = 0;

    // How many frames this serializer wrote and read in place, without a
    // QDataStream; every other frame went the general way.
    struct InPlaceCounts
    {
        quint64 written = 0;
        quint64 read = 0;
    };
    InPlaceCounts inPlaceCounts() const;

private:
    // Frames up to this size are built in one array kept from frame to frame.
    static constexpr int ReusedFrameCapacity = 4096;
    // Larger frames up to this size reuse a second array.
    static constexpr int KeptFrameCapacity = 4 * 1024 * 1024;
    static constexpr int RememberedNames = 4;
    static constexpr int MaximumRememberedNameSize = 256;

    bool versionAllowsInPlace() const;
    // Arguments: anything whose [i] is the value i, eight of them.
    template<typename Arguments>
    QByteArray encodeFrame(const QByteArray &utf8Name, const Arguments &arguments) const;
    template<typename Arguments>
    bool encodeCommonFrame(const QByteArray &utf8Name, const Arguments &arguments, int count, QByteArray *frame) const;
    QByteArray &storageFor(int size, QByteArray *fresh) const;
    bool decodeCommonBody(const char *body, int length, MvQtDecodedFrame *frame) const;
    QString nameOf(const char *utf8, int size) const;
    void setUpStream(QDataStream *stream) const;
    MvQtMessage decodeFrameAt(const QByteArray &buffer, int *offset, const char *operation) const;
    MvQtDecodedFrame::Kind decodeFrameAt(const QByteArray &buffer, int *offset, const char *operation, QString *name,
                                         QList<QVariant> *arguments) const;
    MvQtDecodedFrame::Kind decodeBody(const char *body, int length, const char *operation, QString *name,
                                      QList<QVariant> *arguments) const;

    struct DecodedName
    {
        QByteArray utf8;
        QString name;
    };
    // Caches of the one thread that uses this serializer.
    mutable QByteArray m_reusedFrame;
    mutable QByteArray m_keptFrame;
    mutable DecodedName m_decodedNames[RememberedNames];
    mutable int m_nextDecodedName = 0;
    mutable InPlaceCounts m_inPlace;
};

#endif // MVQTDATASTREAMSIGNALSERIALIZER_H
