// Descriptor calls for hl7dump-wasm that replace emscripten's own under
// NODERAWFS.
//
// dup2: node has
// no dup, and emscripten's own opens the path again with the descriptor's
// flags, which fails for hl7dump's output file (made with O_EXCL). Here the
// new descriptor shares the old one's node descriptor; pre.js closes that
// when the last of them is closed.
mergeInto(LibraryManager.library, {
  __syscall_dup3__deps: ['$FS'],
  __syscall_dup3: function (fd, suggestFD, flags) {
    const old = FS.getStream(fd);
    if (!old) return -{{{ cDefine('EBADF') }}};
    if (fd === suggestFD) return -{{{ cDefine('EINVAL') }}};
    const existing = FS.getStream(suggestFD);
    if (existing) FS.close(existing);
    old.shared = old.shared || { count: 1 };
    old.shared.count += 1;
    FS.streams[suggestFD] = Object.assign({}, old, { fd: suggestFD, tty: false });
    return suggestFD;
  },

  // ftruncate: emscripten's passes its own descriptor number to node's
  // ftruncateSync instead of the node descriptor behind it, so it cuts
  // another file or fails (hl7dump empties its report this way once it is
  // known not to be an input).
  __syscall_ftruncate64__deps: ['$FS', '$ERRNO_CODES'],
  __syscall_ftruncate64: function (fd, low, high) {
    const stream = FS.getStream(fd);
    if (!stream) return -{{{ cDefine('EBADF') }}};
    const length = high * 4294967296 + (low >>> 0);
    if (length < 0) return -{{{ cDefine('EINVAL') }}};
    try {
      require('fs').ftruncateSync(stream.nfd, length);
    } catch (e) {
      return -(ERRNO_CODES[e.code] || {{{ cDefine('EIO') }}});
    }
    return 0;
  },
});
