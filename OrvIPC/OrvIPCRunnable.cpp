// SPDX-License-Identifier: MIT
#include "OrvIPCRunnable.h"

#include "OrvIPCData.h"
#include "OrvIPCFrame.h"

// Each job carries its frame size from construction, computed here or supplied by the caller, so
// the queue can bound a batch in bytes before run() writes any frame.
OrvIPCRunnable::OrvIPCRunnable(const OrvIPCData &message)
    : m_type(message.type)
    , m_id(message.id)
    , m_content(message.content)
    , m_frameSize(OrvIPCFrame::frameSize(m_type, m_id, m_content))
{
}

OrvIPCRunnable::OrvIPCRunnable(const OrvIPCData &message, qint64 frameSize)
    : m_type(message.type)
    , m_id(message.id)
    , m_content(message.content)
    , m_frameSize(frameSize)
{
}

void OrvIPCRunnable::run(char *p) const
{
    OrvIPCFrame::write(p, m_frameSize, m_type, m_id, m_content);
}
