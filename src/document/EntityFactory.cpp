/*
 * Turns the class name of a drawing record into a new entity. The names go into the property name
 * table during static initialisation, so a lookup yields an id, and that id selects a constructor
 * function from a table with one slot per class. Registering a class overwrites its slot; creating
 * an entity reads the slot and calls what it holds.
 */
#include "EntityFactory.h"

#include "BitmapEntity.h"
#include "CString.h"
#include "EllipseEntity.h"
#include "GroupedEntity.h"
#include "Polyline.h"
#include "SpotTool.h"
#include "VectorImport.h"

namespace {

const SPropertyName s_ClassNames[] = {
    {"TextEntity", ENTITY_CLASS_TEXT},
    {"PolylineEntity", ENTITY_CLASS_POLYLINE},
    {"ArcEntity", ENTITY_CLASS_ARC},
    {"BareCodeEntity", ENTITY_CLASS_BARCODE},
    {"2D BarCodeEntity", ENTITY_CLASS_2D_BARCODE},
    {"GroupedEntity", ENTITY_CLASS_GROUP},
    {"BitmapEntity", ENTITY_CLASS_BITMAP},
    {"VectImpEntity", ENTITY_CLASS_VECTOR_IMPORT},
    {"SpotEntity", ENTITY_CLASS_SPOT},
};

const int s_nClassNames = RegisterPropertyNames(s_ClassNames, sizeof(s_ClassNames) / sizeof(s_ClassNames[0]));

CEntity* CreateGroup() { return new CGroupedEntity(); }
CEntity* CreatePolyline() { return new CPolyline(); }
CEntity* CreateArc() { return new CEllipseEntity(); }
CEntity* CreateVectorImport() { return new CVectorImportEntity(); }
CEntity* CreateSpot() { return new CSpotToolEntity(); }
CEntity* CreateBitmap() { return new CBitmapEntity(); }

enum { CLASS_COUNT = ENTITY_CLASS_LAST - ENTITY_CLASS_FIRST + 1 };

// The function-local static exists from the first call on, even if that call comes from static
// initialisation elsewhere. Rows must stay in id order, and callers check the range first because
// the index is not checked here.
EntityCreator& Slot(int classId)
{
    // The classes of this library; the others arrive by registration.
    static EntityCreator s_Creators[CLASS_COUNT] = {nullptr,     CreatePolyline, CreateArc,
                                                    nullptr,     nullptr,        CreateGroup,
                                                    CreateBitmap, CreateVectorImport, CreateSpot};
    return s_Creators[classId - ENTITY_CLASS_FIRST];
}

}  // namespace

BOOL RegisterEntityClass(int classId, EntityCreator create)
{
    if (classId < ENTITY_CLASS_FIRST || classId > ENTITY_CLASS_LAST)
        return FALSE;
    Slot(classId) = create;
    return TRUE;
}

CEntity* CreateEntityByClassName(const CString& className)
{
    int id = 0;
    // Entity properties share this name table, so a name such as "Power" is found as well; the
    // range test turns it away.
    if (!LookupPropertyId(className, &id) || id < ENTITY_CLASS_FIRST || id > ENTITY_CLASS_LAST)
        return nullptr;
    EntityCreator create = Slot(id);
    return create ? create() : nullptr;
}
