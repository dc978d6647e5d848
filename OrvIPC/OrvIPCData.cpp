// SPDX-License-Identifier: MIT
#include "OrvIPCData.h"

#include "OrvIPCCodec.h"
#include "OrvIPCId_p.h"

#include <QtCore/QMetaType>

OrvIPCData::OrvIPCData(QObject *parent)
    : QObject(parent)
    , type(QStringLiteral("default"))
    , id(OrvIPCId::generate())
    , content(QLatin1String(""))
{
}

OrvIPCData::OrvIPCData(QString type_, QString content_)
    : QObject(nullptr)
    , type(std::move(type_))
    , id(OrvIPCId::generate())
    , content(std::move(content_))
{
}

OrvIPCData::OrvIPCData(QByteArray payload, QObject *parent)
    : QObject(parent)
{
    // what a short payload leaves unread is what QDataStream's operators leave: empty
    // for a missing length word, null for a field cut short
    OrvIPCCodec::Reader in(payload, OrvIPCCodec::LittleEndian);
    type = in.readString();
    id = in.readBytes();
    content = in.readString();
}

OrvIPCData::OrvIPCData(const OrvIPCData &other)
    : QObject(nullptr)
    , type(other.type)
    , id(other.id)
    , content(other.content)
{
}

OrvIPCData::~OrvIPCData() = default;

OrvIPCData &OrvIPCData::operator=(const OrvIPCData &other)
{
    // a message is its three fields; the QObject it sits in is not copied
    type = other.type;
    id = other.id;
    content = other.content;
    return *this;
}

bool OrvIPCData::operator==(const OrvIPCData &other) const
{
    return type == other.type && id == other.id && content == other.content;
}

bool OrvIPCData::operator!=(const OrvIPCData &other) const
{
    return !(*this == other);
}

QByteArray OrvIPCData::serialization() const
{
    // the encoding of QDataStream, little-endian, stream version left alone
    QByteArray payload;
    OrvIPCCodec::writePayload(payload, type, id, content);
    return payload;
}

int OrvIPCData::registerMetaType()
{
    return qRegisterMetaType<OrvIPCData>("OrvIPCData");
}
