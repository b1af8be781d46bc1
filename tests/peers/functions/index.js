'use strict';
// The callable functions the player calls: branch-code validation and media links of song and announcement
// documents, read from Firestore. Their refusals carry the complete Turkish sentence that the player shows
// to staff unchanged, with the same codes as the embedded backend's functions; what a developer needs to
// know goes to the log in English. Media links point at DALVIRA_TEST_MEDIA_BASE_URL, where the test that
// started the peers serves the files itself.
const { onCall, HttpsError } = require('firebase-functions/v2/https');
const { initializeApp } = require('firebase-admin/app');
const { getFirestore } = require('firebase-admin/firestore');

initializeApp();

const badRequest = 'İstek geçersiz. Uygulamayı güncelleyip tekrar deneyin.';
const noSuchBranch = 'Bu kodla kayıtlı bir şube bulunamadı.';
const unexpected = 'Sunucuda beklenmeyen bir hata oluştu. Lütfen biraz sonra tekrar deneyin.';
const serverUnavailable = 'Sunucu şu anda yanıt vermiyor. Lütfen biraz sonra tekrar deneyin.';

const songWords = {
  gone: 'Bu şarkı artık bulunamıyor.',
  withdrawn: 'Bu şarkı yayından kaldırılmış.',
  noFile: 'Bu şarkının ses dosyası bulunamadı.',
};
const announcementWords = {
  gone: 'Bu anons artık bulunamıyor.',
  withdrawn: 'Bu anons yayından kaldırılmış.',
  noFile: 'Bu anonsun ses dosyası bulunamadı.',
};

// A refusal: the sentence for staff in the error, the developer's text in the log.
function refusal(code, sentence, developerText) {
  console.info(`${code} ${developerText}`);
  return new HttpsError(code, sentence);
}

function invalidArgument(developerText) {
  return refusal('invalid-argument', badRequest, developerText);
}

function requireObject(data) {
  if (data === null || typeof data !== 'object' || Array.isArray(data))
    throw invalidArgument('the request must be an object');
  return data;
}

// A text field of the request naming one document id: present, text, not empty, no path separator.
function requireId(request, key) {
  const id = request[key];
  if (typeof id !== 'string') throw invalidArgument(`"${key}" must be text`);
  if (id === '' || id.includes('/')) throw invalidArgument(`"${key}" is not a document id`);
  return id;
}

// Firestore has no document under these ids ("." and ".." are path steps, "__x__" is reserved).
function unusableId(id) {
  return id === '.' || id === '..' || /^__.*__$/.test(id);
}

// A flag that withdraws a document when it is present and anything but true.
function withdrawnBy(data, keys) {
  for (const key of keys) {
    if (key in data && data[key] !== null && data[key] !== undefined) return data[key] !== true;
  }
  return false;
}

function answerForBranch(ref, data) {
  const segments = ref.path.split('/');
  const answer = { userId: segments[1], branchId: segments[3] };
  for (const key of ['branchName', 'planId', 'planName']) {
    if (typeof data[key] === 'string') answer[key] = data[key];
  }
  answer.canChangePlaylistSongs = data.canChangePlaylistSongs === true;
  return answer;
}

async function validateBranchCode(request) {
  if (typeof request.code !== 'string') throw invalidArgument('"code" must be text');
  const code = request.code.trim();
  if (code === '') throw refusal('not-found', noSuchBranch, 'no branch has an empty code');
  const found = await getFirestore().collectionGroup('branches').where('code', '==', code).get();
  const branches = found.docs
    .filter((doc) => {
      const segments = doc.ref.path.split('/');
      return segments.length === 4 && segments[0] === 'users';
    })
    .sort((a, b) => (a.ref.path < b.ref.path ? -1 : a.ref.path > b.ref.path ? 1 : 0));
  if (branches.length === 0) throw refusal('not-found', noSuchBranch, `no branch has the code ${code}`);
  return answerForBranch(branches[0].ref, branches[0].data());
}

// Whether a relative file name stays inside the media folder: not absolute, no ".." step.
function insideMedia(file) {
  if (file.startsWith('/') || file.startsWith('\\') || /^[A-Za-z]:/.test(file)) return false;
  return !file.split(/[\\/]/).includes('..');
}

// The link of the media named by the document's "file".
async function mediaLink(documentPath, id, activeKeys, words) {
  if (unusableId(id)) throw refusal('not-found', words.gone, `no media document ${documentPath}`);
  const snapshot = await getFirestore().doc(documentPath).get();
  if (!snapshot.exists) throw refusal('not-found', words.gone, `no media document ${documentPath}`);
  const data = snapshot.data();
  if (withdrawnBy(data, activeKeys))
    throw refusal('not-found', words.withdrawn, `the media ${documentPath} is withdrawn`);
  const file = data.file;
  if (typeof file !== 'string' || file === '')
    throw refusal('not-found', words.noFile, `the media ${documentPath} names no file`);
  if (!insideMedia(file))
    throw refusal('not-found', words.noFile, `the media ${documentPath} has no file in the media folder (${file})`);
  const base = process.env.DALVIRA_TEST_MEDIA_BASE_URL;
  if (!base) throw new Error('DALVIRA_TEST_MEDIA_BASE_URL is not set');
  const encoded = file
    .split('/')
    .filter((s) => s !== '' && s !== '.')
    .map(encodeURIComponent)
    .join('/');
  return { url: `${base.replace(/\/+$/, '')}/${encoded}` };
}

// gRPC status codes of a Firestore that cannot be reached.
const unreachable = new Set([4, 14]);

function callable(name, body) {
  return onCall(async (call) => {
    try {
      return await body(call.data);
    } catch (e) {
      if (e instanceof HttpsError) throw e;
      if (e && unreachable.has(e.code)) throw refusal('unavailable', serverUnavailable, `${name}: ${e.message}`);
      throw refusal('internal', unexpected, `${name} failed: ${e && e.message}`);
    }
  });
}

exports.validateBranchCode = callable('validateBranchCode', (data) => validateBranchCode(requireObject(data)));

exports.getSignedSongUrl = callable('getSignedSongUrl', (data) => {
  const songId = requireId(requireObject(data), 'songId');
  return mediaLink(`songs/${songId}`, songId, ['isactive', 'isActive'], songWords);
});

exports.getSignedAnnouncementUrl = callable('getSignedAnnouncementUrl', (data) => {
  const request = requireObject(data);
  const userId = requireId(request, 'userId');
  const announcementId = requireId(request, 'announcementId');
  if (unusableId(userId))
    throw refusal('not-found', announcementWords.gone, `no media document users/${userId}/announcements/${announcementId}`);
  return mediaLink(`users/${userId}/announcements/${announcementId}`, announcementId, ['isActive'], announcementWords);
});
