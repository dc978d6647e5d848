// SPDX-License-Identifier: MIT
#ifndef ORVIPCDATA_H
#define ORVIPCDATA_H

#include <OrvIPC/OrvIPCGlobal.h>

#include <QtCore/QByteArray>
#include <QtCore/QMetaType>
#include <QtCore/QObject>
#include <QtCore/QString>

/// One message between the two processes: a type, an identifier and a content.
///
/// Messages are passed by value (signals and queued sends carry copies); a copy keeps
/// the identifier, which is how an answer is matched to the message it answers.
class ORVIPC_EXPORT OrvIPCData : public QObject
{
    Q_OBJECT

public:
    /// type "default", a fresh identifier, empty (not null) content
    explicit OrvIPCData(QObject *parent = nullptr);
    /// a fresh identifier; both texts are taken unchanged, null included
    OrvIPCData(QString type, QString content);
    /// decodes a payload made by serialization(); never fails, see the README
    OrvIPCData(QByteArray payload, QObject *parent);
    /// copies all three fields; the copy has no parent
    OrvIPCData(const OrvIPCData &other);
    /// Copies the three fields of \a other (its id included). The QObject side of this
    /// message, its parent and object name, stays as it is.
    OrvIPCData &operator=(const OrvIPCData &other);
    ~OrvIPCData() override;

    /// True when type, id and content are equal (as QString and QByteArray compare:
    /// a null text equals an empty one). Parent and object name play no part.
    bool operator==(const OrvIPCData &other) const;
    /// The negation of operator==().
    bool operator!=(const OrvIPCData &other) const;

    /// The payload: type, id and content as QDataStream writes them, little-endian.
    QByteArray serialization() const;

    /// Registers the class under the name "OrvIPCData" so that it can travel through
    /// queued connections; both endpoints call it, and calling it again is harmless.
    static int registerMetaType();

    /// what the message is about; the library gives it no meaning
    QString type;
    /// braced UUID text, 38 ASCII bytes for a generated one; an answer carries the id of
    /// the message it answers
    QByteArray id;
    /// the message's text
    QString content;
};

// Lets OrvIPCData travel in QVariant and queued connections under its registered name.
Q_DECLARE_METATYPE(OrvIPCData)

#endif // ORVIPCDATA_H
