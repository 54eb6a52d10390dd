// SPDX-License-Identifier: BSD-3-Clause
#include "serialization/mvqtabstractsignalserializer.h"

MvQtAbstractSignalSerializer::~MvQtAbstractSignalSerializer() = default;
