// dup2 for hl7dump-wasm (a library that replaces emscripten's): node has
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
});
