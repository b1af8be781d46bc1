// The callable functions of the embedded backend: branch-code validation and file links to the media of song
// and announcement documents. Their errors carry a complete Turkish sentence, which the player shows to staff
// unchanged, as the hosted backend's do; what a developer needs to know goes to the log in English.

#include "platform/cloud/local/local_backend.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QUrl>

Q_LOGGING_CATEGORY(lcLocalFunctions, "dalvira.cloud.local.functions", QtWarningMsg)

namespace dalvira::cloud::local {

namespace {

const QString badRequest = QStringLiteral("İstek geçersiz. Uygulamayı güncelleyip tekrar deneyin.");
const QString noSuchBranch = QStringLiteral("Bu kodla kayıtlı bir şube bulunamadı.");
const QString noSuchFunction =
    QStringLiteral("Bu işlem sunucuda tanımlı değil. Uygulamayı güncelleyip tekrar deneyin.");
const QString unexpected = QStringLiteral("Sunucuda beklenmeyen bir hata oluştu. Lütfen biraz sonra tekrar deneyin.");
const QString serverUnavailable = QStringLiteral("Sunucu şu anda yanıt vermiyor. Lütfen biraz sonra tekrar deneyin.");

// What one kind of media document is called in the sentences staff read.
struct MediaWords {
    QString gone;      // the document does not exist
    QString withdrawn; // switched off by its flag
    QString noFile;    // no file of it in the media folder
};
const MediaWords songWords{QStringLiteral("Bu şarkı artık bulunamıyor."),
                           QStringLiteral("Bu şarkı yayından kaldırılmış."),
                           QStringLiteral("Bu şarkının ses dosyası bulunamadı.")};
const MediaWords announcementWords{QStringLiteral("Bu anons artık bulunamıyor."),
                                   QStringLiteral("Bu anons yayından kaldırılmış."),
                                   QStringLiteral("Bu anonsun ses dosyası bulunamadı.")};

// A refusal: the sentence for staff in the error, the developer's text in the log.
FunctionsError refusal(const char *code, const QString &sentence, const QString &developerText, bool expected) {
    if (expected)
        qCInfo(lcLocalFunctions).noquote() << code << developerText;
    else
        qCWarning(lcLocalFunctions).noquote() << code << developerText;
    return FunctionsError(QString::fromLatin1(code), sentence);
}

FunctionsError invalidArgument(const QString &developerText) {
    return refusal("invalid-argument", badRequest, developerText, false);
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
        throw refusal("not-found", noSuchBranch, QStringLiteral("no branch has an empty code"), true);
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
    throw refusal("not-found", noSuchBranch,
                  QStringLiteral("no branch has the code %1").arg(QString::fromStdString(code)), true);
}

// The file link of the media named by the document's "file": a path inside the media folder that exists.
Json mediaLink(Backend &backend, const QString &documentPath, std::initializer_list<const char *> activeKeys,
               const MediaWords &words) {
    const std::optional<Json> data = backend.readDocument(documentPath);
    if (!data)
        throw refusal("not-found", words.gone, QStringLiteral("no media document %1").arg(documentPath), true);
    if (withdrawnBy(*data, activeKeys))
        throw refusal("not-found", words.withdrawn, QStringLiteral("the media %1 is withdrawn").arg(documentPath),
                      true);
    auto file = data->find("file");
    if (file == data->end() || !file->is_string() || file->get<std::string>().empty())
        throw refusal("not-found", words.noFile, QStringLiteral("the media %1 names no file").arg(documentPath), false);
    const QString relative = QString::fromStdString(file->get<std::string>());
    const QString outside =
        QStringLiteral("the media %1 has no file in the media folder (%2)").arg(documentPath, relative);
    if (QDir::isAbsolutePath(relative))
        throw refusal("not-found", words.noFile, outside, false);
    const QDir media(backend.mediaDirectory());
    const QString root = QFileInfo(media.absolutePath()).canonicalFilePath();
    // The canonical path resolves "..", symbolic links and missing files (empty) at once.
    const QFileInfo target(media.filePath(relative));
    const QString canonical = target.canonicalFilePath();
    if (root.isEmpty() || canonical.isEmpty() || !canonical.startsWith(root + u'/') || !QFileInfo(canonical).isFile())
        throw refusal("not-found", words.noFile, outside, false);
    return Json{{"url", QUrl::fromLocalFile(canonical).toString(QUrl::FullyEncoded).toStdString()}};
}

Json dispatch(Backend &backend, const QString &name, const Json &request) {
    if (name == QLatin1String("validateBranchCode")) {
        if (!request.is_object())
            throw invalidArgument(QStringLiteral("the request must be an object"));
        return validateBranchCode(backend, request);
    }
    if (name == QLatin1String("getSignedSongUrl")) {
        if (!request.is_object())
            throw invalidArgument(QStringLiteral("the request must be an object"));
        const QString songId = requireId(request, "songId");
        return mediaLink(backend, QStringLiteral("songs/") + songId, {"isactive", "isActive"}, songWords);
    }
    if (name == QLatin1String("getSignedAnnouncementUrl")) {
        if (!request.is_object())
            throw invalidArgument(QStringLiteral("the request must be an object"));
        const QString userId = requireId(request, "userId");
        const QString announcementId = requireId(request, "announcementId");
        return mediaLink(backend, QStringLiteral("users/%1/announcements/%2").arg(userId, announcementId), {"isActive"},
                         announcementWords);
    }
    throw refusal("not-found", noSuchFunction, QStringLiteral("no function named %1").arg(name), false);
}

} // namespace

FunctionsError functionsUnavailable(const std::exception &cause) {
    return refusal("unavailable", serverUnavailable, QString::fromUtf8(cause.what()), false);
}

Json callFunction(Backend &backend, const QString &name, const Json &request) {
    try {
        return dispatch(backend, name, request);
    } catch (const FunctionsError &) {
        throw;
    } catch (const StorageFailure &f) {
        throw functionsUnavailable(f);
    } catch (const std::exception &e) {
        // A stored document that is not JSON, say: the function fails, the backend goes on.
        throw refusal("internal", unexpected, QStringLiteral("%1 failed: %2").arg(name, QString::fromUtf8(e.what())),
                      false);
    }
}

} // namespace dalvira::cloud::local
