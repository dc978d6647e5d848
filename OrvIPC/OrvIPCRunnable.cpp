// SPDX-License-Identifier: MIT
#include "OrvIPCRunnable.h"

#include "OrvIPCData.h"
#include "OrvIPCFrame.h"

OrvIPCRunnable::OrvIPCRunnable(const OrvIPCData &message)
    : m_type(message.type)
    , m_id(message.id)
    , m_content(message.content)
{
}

void OrvIPCRunnable::run(QByteArray &out) const
{
    OrvIPCFrame::append(out, m_type, m_id, m_content);
}
