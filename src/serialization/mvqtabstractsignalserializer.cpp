#include "serialization/mvqtabstractsignalserializer.h"

MvQtAbstractSignalSerializer::~MvQtAbstractSignalSerializer() = default;
