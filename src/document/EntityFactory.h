// The entity factory: one class per record class name ("TextEntity" ...,
// ids 1300 to 1308). The document library knows its own classes; a higher
// library (the text kinds) registers its constructors at start-up:
//
//     RegisterEntityClass(ENTITY_CLASS_TEXT, [] () -> CEntity* { return new CTextEntity; });
//
// A class name whose class has no constructor registered fails the read
// like an unknown name.
#pragma once

#include "PropertyIds.h"
#include "Types.h"

class CEntity;
class CString;

typedef CEntity* (*EntityCreator)();

// FALSE for an id outside 1300..1308. A NULL creator takes the class away.
BOOL RegisterEntityClass(int classId, EntityCreator create);
// A new entity for a record class name; NULL for a name that is not a
// registered class name or whose class is not built in.
CEntity* CreateEntityByClassName(const CString& className);
