#include "OrvIPCData.h"

#include <QtCore/QDataStream>
#include <QtCore/QIODevice>
#include <QtCore/QMetaType>
#include <QtCore/QUuid>

OrvIPCData::OrvIPCData(QObject *parent)
    : QObject(parent)
    , type(QStringLiteral("default"))
    , id(QUuid::createUuid().toByteArray())
    , content(QLatin1String(""))
{
}

OrvIPCData::OrvIPCData(QString type_, QString content_)
    : QObject(nullptr)
    , type(std::move(type_))
    , id(QUuid::createUuid().toByteArray())
    , content(std::move(content_))
{
}

OrvIPCData::OrvIPCData(QByteArray payload, QObject *parent)
    : QObject(parent)
{
    // starts from null fields: what a short payload leaves unread is what QDataStream's
    // operators leave (empty for a missing length word, null for a cut-short field)
    QDataStream in(&payload, QIODevice::ReadOnly);
    in.setByteOrder(QDataStream::LittleEndian);
    in >> type >> id >> content;
}

OrvIPCData::OrvIPCData(const OrvIPCData &other)
    : QObject(nullptr)
    , type(other.type)
    , id(other.id)
    , content(other.content)
{
}

OrvIPCData::~OrvIPCData() = default;

QByteArray OrvIPCData::serialization() const
{
    QByteArray payload;
    QDataStream out(&payload, QIODevice::WriteOnly);
    out.setByteOrder(QDataStream::LittleEndian);
    out << type << id << content;
    return payload;
}

int OrvIPCData::registerMetaType()
{
    return qRegisterMetaType<OrvIPCData>("OrvIPCData");
}
