// SPDX-License-Identifier: MIT
#ifndef ORVIPCGLOBAL_H
#define ORVIPCGLOBAL_H

#include <QtCore/qglobal.h>

// Only the classes marked ORVIPC_EXPORT are visible outside the shared library; the
// library is built with hidden visibility, so everything else stays internal.
#if defined(ORVIPC_STATIC_INTERNAL)
#  define ORVIPC_EXPORT
#elif defined(ORVIPC_BUILDING_LIBRARY)
#  define ORVIPC_EXPORT Q_DECL_EXPORT
#else
#  define ORVIPC_EXPORT Q_DECL_IMPORT
#endif

#endif // ORVIPCGLOBAL_H
