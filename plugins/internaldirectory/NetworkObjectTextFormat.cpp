#include <QRegularExpression>

#include "NetworkObjectTextFormat.h"

namespace
{

const auto locationPlaceholder = QStringLiteral("%location%");
const auto namePlaceholder = QStringLiteral("%name%");
const auto hostPlaceholder = QStringLiteral("%host%");
const auto macPlaceholder = QStringLiteral("%mac%");
const auto typePlaceholder = QStringLiteral("%type%");

}

const QStringList& NetworkObjectTextFormat::formatPlaceholders()
{
    static const QStringList placeholders{locationPlaceholder, namePlaceholder, hostPlaceholder, macPlaceholder,
                                          typePlaceholder};
    return placeholders;
}

QString NetworkObjectTextFormat::networkObjectTypeName(NetworkObject::Type type)
{
    switch (type) {
    case NetworkObject::Type::None:
        return tr("None");
    case NetworkObject::Type::Root:
        return tr("Root");
    case NetworkObject::Type::Location:
        return tr("Location");
    case NetworkObject::Type::Host:
        return tr("Computer");
    default:
        break;
    }
    return tr("Invalid");
}

NetworkObject::Type NetworkObjectTextFormat::parseNetworkObjectType(const QString& text)
{
    if (text == tr("Location")) {
        return NetworkObject::Type::Location;
    }
    if (text == tr("Computer")) {
        return NetworkObject::Type::Host;
    }
    if (text == tr("Root")) {
        return NetworkObject::Type::Root;
    }
    return NetworkObject::Type::None;
}

QString NetworkObjectTextFormat::formatToExpression(const QString& format)
{
    auto expression = format;
    for (const auto& placeholder : formatPlaceholders()) {
        expression.replace(placeholder, QStringLiteral("(%1:[^\\n\\r]*)").arg(placeholder));
    }
    return expression;
}

NetworkObject NetworkObjectTextFormat::toNetworkObject(const QString& line, const QString& expression, QString& location)
{
    static const QRegularExpression tagPattern(QStringLiteral("\\((%\\w+%):[^)]+\\)"));

    QStringList tags;
    auto tagMatches = tagPattern.globalMatch(expression);
    while (tagMatches.hasNext()) {
        tags.append(tagMatches.next().captured(1));
    }

    auto untaggedExpression = expression;
    for (const auto& tag : std::as_const(tags)) {
        untaggedExpression.replace(tag + QLatin1Char(':'), QString());
    }

    const auto match = QRegularExpression(untaggedExpression).match(line);
    if (!match.hasMatch()) {
        return NetworkObject();
    }

    // The n-th tag is capture group n, whether or not other groups of the expression carry tags.
    const auto captured = [&](const QString& placeholder) {
        const auto index = tags.indexOf(placeholder);
        return index < 0 ? QString() : match.captured(int(index) + 1);
    };

    const auto type = tags.contains(typePlaceholder) ? parseNetworkObjectType(captured(typePlaceholder))
                                                     : NetworkObject::Type::Host;
    auto name = captured(namePlaceholder).trimmed();
    auto hostAddress = captured(hostPlaceholder).trimmed();
    const auto macAddress = captured(macPlaceholder).trimmed();

    if (type == NetworkObject::Type::Location) {
        return NetworkObject(NetworkObject::Type::Location, name);
    }

    if (location.isEmpty() && tags.contains(locationPlaceholder)) {
        location = captured(locationPlaceholder).trimmed();
    }

    if (hostAddress.isEmpty()) {
        hostAddress = name;
    } else if (name.isEmpty()) {
        name = hostAddress;
    }

    return NetworkObject(NetworkObject::Type::Host, name, hostAddress, macAddress);
}

QString NetworkObjectTextFormat::formatNetworkObject(const NetworkObject& object, const QString& format,
                                                     const QString& locationName)
{
    return QString(format)
        .replace(locationPlaceholder, locationName)
        .replace(namePlaceholder, object.name())
        .replace(hostPlaceholder, object.hostAddress())
        .replace(macPlaceholder, object.macAddress())
        .replace(typePlaceholder, networkObjectTypeName(object.type()));
}
