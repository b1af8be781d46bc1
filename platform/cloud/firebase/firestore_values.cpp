#include "platform/cloud/firebase/firestore_values.h"

#include <QByteArray>

#include <cmath>

namespace dalvira::cloud::firebase {

using dalvira::firestore::OrderedValue;

Json decodeFields(const google::protobuf::RepeatedPtrField<dalvira::firestore::OrderedField> &fields,
                  const QString &documentsRoot) {
    Json object = Json::object();
    // A key sent twice keeps its first place and its last value, as a protobuf map would keep the last.
    for (const auto &field : fields)
        object[field.key()] = decodeValue(field.value(), documentsRoot);
    return object;
}

Json decodeValue(const OrderedValue &value, const QString &documentsRoot) {
    switch (value.value_type_case()) {
    case OrderedValue::kBooleanValue:
        return Json(value.boolean_value());
    case OrderedValue::kIntegerValue:
        return Json(static_cast<std::int64_t>(value.integer_value()));
    case OrderedValue::kDoubleValue: {
        const double d = value.double_value();
        // JSON has no NaN or infinity; such a number reads as absent.
        return std::isfinite(d) ? Json(d) : Json();
    }
    case OrderedValue::kTimestampValue: {
        const auto &t = value.timestamp_value();
        return Json(static_cast<std::int64_t>(t.seconds()) * 1000 + t.nanos() / 1'000'000);
    }
    case OrderedValue::kStringValue:
        return Json(value.string_value());
    case OrderedValue::kBytesValue: {
        const std::string &bytes = value.bytes_value();
        return Json(QByteArray(bytes.data(), qsizetype(bytes.size())).toBase64().toStdString());
    }
    case OrderedValue::kReferenceValue: {
        const QString reference = QString::fromStdString(value.reference_value());
        const QString prefix = documentsRoot + u'/';
        // A reference into another database keeps its full name.
        return Json((reference.startsWith(prefix) ? reference.mid(prefix.size()) : reference).toStdString());
    }
    case OrderedValue::kGeoPointValue:
        return Json{{"latitude", value.geo_point_value().latitude()},
                    {"longitude", value.geo_point_value().longitude()}};
    case OrderedValue::kArrayValue: {
        Json array = Json::array();
        for (const auto &element : value.array_value().values())
            array.push_back(decodeValue(element, documentsRoot));
        return array;
    }
    case OrderedValue::kMapValue:
        return decodeFields(value.map_value().fields(), documentsRoot);
    case OrderedValue::kNullValue:
    case OrderedValue::VALUE_TYPE_NOT_SET:
        break;
    }
    return Json();
}

} // namespace dalvira::cloud::firebase
