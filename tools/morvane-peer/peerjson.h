// SPDX-License-Identifier: BSD-3-Clause
#ifndef PEERJSON_H
#define PEERJSON_H

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QVariant>

// Values as one JSON text each, in two forms. The plain form keeps what JSON
// holds by itself (int, double, bool, text, lists, maps, null) and tags the
// rest with its Qt type name, {"QDateTime": "..."}; the typed form tags
// every value, so {"int": 1} and {"double": 1.0} stay apart.
//
// Qt's own JSON reader is not used for input: it reads 1.0 as an integer,
// and the difference between the int 1 and the double 1.0 is the point here.
namespace PeerJson {

enum Form { Plain, Typed };

QByteArray write(const QVariant &value, Form form);
QByteArray writeString(const QString &text);

// Input as a message quotes it: cut after a few hundred characters, so that
// a refused line of megabytes does not flood the terminal.
QString shortened(const QString &text);

// Why a text was not read. refused: it is JSON, but a typed value in it
// holds bytes that an element would refuse to read from a frame.
struct Error
{
    QString message;
    bool refused = false;
};

// One JSON value; false with *error set otherwise.
bool readValue(const QString &text, Form form, QVariant *value, Error *error);
// A message: {"name": ..., "values": [...]}, or the short form, a name and
// the values separated by blanks: hello "me" 3.
bool readMessage(const QString &line, Form form, QString *name, QVariantList *values, Error *error);

} // namespace PeerJson

#endif // PEERJSON_H
