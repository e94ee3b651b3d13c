#pragma once

#include <QJsonObject>

#include "ConfigurationStore.h"

namespace Configuration
{

class Object;

// A configuration tree in a JSON file: one object per section, keys sorted, four blanks per level;
// JSON arrays and objects kept as values are wrapped as {"JsonStoreArray": ...} and
// {"JsonStoreObject": ...} so they cannot be taken for sections.
class CORLAN_CORE_EXPORT JsonStore : public Store
{
public:
    JsonStore(Scope scope, const QString& file = {});

    QString configurationFilePath() const;

    void load(Object* object) override;
    bool flush(const Object* object) override;
    bool isWritable() const override;
    bool clear() override;

    // The document a flush of the object writes, and the reverse: loads such a document into an
    // object with one setValue per value.
    static QJsonObject toJson(const Object& object);
    static void loadJson(const QJsonObject& json, Object* object);

private:
    const QString m_file;
};

}
