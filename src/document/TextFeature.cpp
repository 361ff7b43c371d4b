#include "TextFeature.h"

CTextFeatureEntity::CTextFeatureEntity()
    : m_nAutoTextFlags(AUTOTEXT_WITHIN_ARRAY), m_pLinkedEntity(nullptr), m_ppUIDEntities(nullptr), m_nUIDEntities(0)
{
}
