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
    MvQtMessage deserialize(QByteArray &buffer) const override;
    bool check(const QByteArray &buffer) const override;

    FrameStatus frameStatus(const QByteArray &buffer, int offset) const override;
    MvQtMessage deserializeAt(const QByteArray &buffer, int *offset) const override;
    MvQtDecodedFrame decodeAt(const QByteArray &buffer, int *offset) const override;

    // QDataStream version of every stream made; 0 keeps the stream's default.
    int version = 0;

private:
    void setUpStream(QDataStream *stream) const;
    MvQtMessage decodeFrameAt(const QByteArray &buffer, int *offset, const char *operation) const;
    MvQtDecodedFrame::Kind decodeFrameAt(const QByteArray &buffer, int *offset, const char *operation, QString *name,
                                         QList<QVariant> *arguments) const;
    MvQtDecodedFrame::Kind decodeBody(const char *body, int length, const char *operation, QString *name,
                                      QList<QVariant> *arguments) const;
};

#endif // MVQTDATASTREAMSIGNALSERIALIZER_H
