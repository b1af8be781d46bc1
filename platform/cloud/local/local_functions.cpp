// The callable functions of the embedded backend: branch-code validation and file links to the media of song
// and announcement documents.

#include "platform/cloud/local/local_backend.h"

#include <QDir>
#include <QFileInfo>
#include <QUrl>

namespace dalvira::cloud::local {

namespace {

FunctionsError notFound(const QString &message) {
    return FunctionsError(QStringLiteral("not-found"), message);
}

FunctionsError invalidArgument(const QString &message) {
    return FunctionsError(QStringLiteral("invalid-argument"), message);
}

// A text field of the request naming one document id: present, text, not empty, no path separator.
QString requireId(const Json &request, const char *key) {
    auto it = request.find(key);
    if (it == request.end() || !it->is_string())
        throw invalidArgument(QStringLiteral("\"%1\" must be text").arg(QLatin1String(key)));
    const QString id = QString::fromStdString(it->get<std::string>());
    if (id.isEmpty() || id.contains(u'/'))
        throw invalidArgument(QStringLiteral("\"%1\" is not a document id").arg(QLatin1String(key)));
    return id;
}

// A flag that withdraws a document when it is present and anything but true.
bool withdrawnBy(const Json &data, std::initializer_list<const char *> keys) {
    for (const char *key : keys) {
        auto it = data.find(key);
        if (it != data.end() && !it->is_null())
            return *it != true;
    }
    return false;
}

Json answerForBranch(const QString &path, const Json &data) {
    const QStringList segments = path.split(u'/');
    Json answer = Json::object();
    answer["userId"] = segments[1].toStdString();
    answer["branchId"] = segments[3].toStdString();
    for (const char *key : {"branchName", "planId", "planName"}) {
        auto it = data.find(key);
        if (it != data.end() && it->is_string())
            answer[key] = *it;
    }
    auto flag = data.find("canChangePlaylistSongs");
    answer["canChangePlaylistSongs"] = flag != data.end() && flag->is_boolean() && flag->get<bool>();
    return answer;
}

Json validateBranchCode(Backend &backend, const Json &request) {
    auto it = request.find("code");
    if (it == request.end() || !it->is_string())
        throw invalidArgument(QStringLiteral("\"code\" must be text"));
    const std::string code = QString::fromStdString(it->get<std::string>()).trimmed().toStdString();
    if (code.empty())
        throw notFound(QStringLiteral("no branch has this code"));
    auto q = backend.exec(QStringLiteral("SELECT path, data FROM documents WHERE data IS NOT NULL AND "
                                         "path GLOB 'users/*/branches/*' ORDER BY path"));
    while (q.next()) {
        const QString path = q.value(0).toString();
        if (path.count(u'/') != 3)
            continue;
        const Json data = Json::parse(q.value(1).toString().toStdString());
        auto field = data.find("code");
        if (field != data.end() && field->is_string() && field->get<std::string>() == code)
            return answerForBranch(path, data);
    }
    throw notFound(QStringLiteral("no branch has this code"));
}

// The file link of the media named by the document's "file": a path inside the media folder that exists.
Json mediaLink(Backend &backend, const QString &documentPath, std::initializer_list<const char *> activeKeys) {
    const std::optional<Json> data = backend.readDocument(documentPath);
    if (!data)
        throw notFound(QStringLiteral("no media document %1").arg(documentPath));
    if (withdrawnBy(*data, activeKeys))
        throw notFound(QStringLiteral("the media %1 is withdrawn").arg(documentPath));
    auto file = data->find("file");
    if (file == data->end() || !file->is_string() || file->get<std::string>().empty())
        throw notFound(QStringLiteral("the media %1 names no file").arg(documentPath));
    const QString relative = QString::fromStdString(file->get<std::string>());
    if (QDir::isAbsolutePath(relative))
        throw notFound(QStringLiteral("the media %1 has no file in the media folder").arg(documentPath));
    const QDir media(backend.mediaDirectory());
    const QString root = QFileInfo(media.absolutePath()).canonicalFilePath();
    // The canonical path resolves "..", symbolic links and missing files (empty) at once.
    const QFileInfo target(media.filePath(relative));
    const QString canonical = target.canonicalFilePath();
    if (root.isEmpty() || canonical.isEmpty() || !canonical.startsWith(root + u'/') || !QFileInfo(canonical).isFile())
        throw notFound(QStringLiteral("the media %1 has no file in the media folder").arg(documentPath));
    return Json{{"url", QUrl::fromLocalFile(canonical).toString(QUrl::FullyEncoded).toStdString()}};
}

} // namespace

Json callFunction(Backend &backend, const QString &name, const Json &request) {
    if (name == QLatin1String("validateBranchCode")) {
        if (!request.is_object())
            throw invalidArgument(QStringLiteral("the request must be an object"));
        return validateBranchCode(backend, request);
    }
    if (name == QLatin1String("getSignedSongUrl")) {
        if (!request.is_object())
            throw invalidArgument(QStringLiteral("the request must be an object"));
        const QString songId = requireId(request, "songId");
        return mediaLink(backend, QStringLiteral("songs/") + songId, {"isactive", "isActive"});
    }
    if (name == QLatin1String("getSignedAnnouncementUrl")) {
        if (!request.is_object())
            throw invalidArgument(QStringLiteral("the request must be an object"));
        const QString userId = requireId(request, "userId");
        const QString announcementId = requireId(request, "announcementId");
        return mediaLink(backend, QStringLiteral("users/%1/announcements/%2").arg(userId, announcementId),
                         {"isActive"});
    }
    throw notFound(QStringLiteral("no function named %1").arg(name));
}

} // namespace dalvira::cloud::local
