# Our few changes to the SQLCipher amalgamation, applied to a copy in the build folder
# (`sqlite3_tovrel.c`, which cmake/sqlcipher_engine.c includes). Each change replaces one
# exact text that must occur once, so a different amalgamation stops the configure step
# instead of building without the change. None of them changes the file format, the cipher
# settings or what a check reports: a stock SQLCipher 4 reads our files as before.

function(tovrel_patch_text content_var name old new)
  string(FIND "${${content_var}}" "${old}" first)
  if(first EQUAL -1)
    message(FATAL_ERROR "SQLCipher amalgamation: the text that the change \"${name}\" replaces is missing")
  endif()
  string(LENGTH "${old}" old_length)
  math(EXPR after "${first} + ${old_length}")
  string(SUBSTRING "${${content_var}}" ${after} -1 rest)
  string(FIND "${rest}" "${old}" second)
  if(NOT second EQUAL -1)
    message(FATAL_ERROR "SQLCipher amalgamation: the text that the change \"${name}\" replaces occurs twice")
  endif()
  string(REPLACE "${old}" "${new}" patched "${${content_var}}")
  set(${content_var} "${patched}" PARENT_SCOPE)
endfunction()

function(tovrel_patch_sqlcipher source_dir out_dir)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${source_dir}/sqlite3.c")
  file(READ "${source_dir}/sqlite3.c" engine)

  # PRAGMA integrity_check codes each table's CHECK constraints inside its loop over the
  # rows, on a private copy of the constraints. The engine does not let a constant list of
  # "x IN (a, b, c)" be built once while it codes with a table cursor (iSelfTab), because
  # outside this pragma such an expression may be the schema's own, shared with later
  # statements. Here it is the pragma's copy, dropped once coded, so its lists are built
  # once per check (OP_Once, as in any query) instead of once per row. Only the nodes of
  # that copy qualify: a generated column coded meanwhile is the schema's and keeps the
  # engine's rule. The list, its affinity and collation, and the test of each row are as
  # before; a list item that is not constant still disables the reuse.
  tovrel_patch_text(engine "CHECK lists built once"
    [=[SQLITE_PRIVATE void sqlite3CodeRhsOfIN(
  Parse *pParse,          /* Parsing context */
  Expr *pExpr,            /* The IN operator */
  int iTab                /* Use this cursor number */
){]=]
    [=[/* tovrel: the private copy of one table's CHECK constraints that PRAGMA integrity_check
** is coding on this thread, or 0. */
static __thread ExprList *tovrelCheckCopy = 0;
static __thread const Expr *tovrelSoughtExpr = 0;
static int tovrelSeekExpr(Walker *pWalker, Expr *pExpr){
  if( pExpr==tovrelSoughtExpr ){
    pWalker->eCode = 1;
    return WRC_Abort;
  }
  return WRC_Continue;
}
/* tovrel: whether pExpr is a node of the copy that integrity_check is coding. */
static int tovrelInCheckCopy(const Expr *pExpr){
  Walker w;
  if( tovrelCheckCopy==0 ) return 0;
  memset(&w, 0, sizeof(w));
  w.xExprCallback = tovrelSeekExpr;
  tovrelSoughtExpr = pExpr;
  sqlite3WalkExprList(&w, tovrelCheckCopy);
  tovrelSoughtExpr = 0;
  return w.eCode==1;
}

SQLITE_PRIVATE void sqlite3CodeRhsOfIN(
  Parse *pParse,          /* Parsing context */
  Expr *pExpr,            /* The IN operator */
  int iTab                /* Use this cursor number */
){]=])
  tovrel_patch_text(engine "CHECK lists built once: the reuse test"
    [=[  if( !ExprHasProperty(pExpr, EP_VarSelect) && pParse->iSelfTab==0 ){
    /* Reuse of the RHS is allowed */]=]
    [=[  if( !ExprHasProperty(pExpr, EP_VarSelect)
   && (pParse->iSelfTab==0 || tovrelInCheckCopy(pExpr)) ){
    /* Reuse of the RHS is allowed */]=])
  tovrel_patch_text(engine "CHECK lists built once: the copy"
    [=[            pParse->iSelfTab = iDataCur + 1;
            for(k=pCheck->nExpr-1; k>0; k--){
              sqlite3ExprIfFalse(pParse, pCheck->a[k].pExpr, addrCkFault, 0);
            }
            sqlite3ExprIfTrue(pParse, pCheck->a[0].pExpr, addrCkOk,
                SQLITE_JUMPIFNULL);
            sqlite3VdbeResolveLabel(v, addrCkFault);
            pParse->iSelfTab = 0;]=]
    [=[            pParse->iSelfTab = iDataCur + 1;
            tovrelCheckCopy = pCheck;
            for(k=pCheck->nExpr-1; k>0; k--){
              sqlite3ExprIfFalse(pParse, pCheck->a[k].pExpr, addrCkFault, 0);
            }
            sqlite3ExprIfTrue(pParse, pCheck->a[0].pExpr, addrCkOk,
                SQLITE_JUMPIFNULL);
            tovrelCheckCopy = 0;
            sqlite3VdbeResolveLabel(v, addrCkFault);
            pParse->iSelfTab = 0;]=])

  # The engine wipes every buffer it frees (and each page buffer before reuse) one byte at a
  # time through a volatile pointer and counter, about a byte a cycle. memset followed by a
  # compiler barrier that claims to read the memory is the same wipe (the store cannot be
  # dropped), in a fraction of the time; its time still depends on the length only.
  tovrel_patch_text(engine "wipe at memset speed"
    [=[  sqlcipher_log(SQLCIPHER_LOG_TRACE, "sqlcipher_memset: setting %p[0-%llu]=%d)", a, len, value);
  for(i = 0; i < len; i++) {
    a[i] = value;
  }
]=]
    [=[  sqlcipher_log(SQLCIPHER_LOG_TRACE, "sqlcipher_memset: setting %p[0-%llu]=%d)", a, len, value);
  /* tovrel: memset, then a barrier that makes the stores observable. */
  memset(v, value, (size_t)len);
  __asm__ __volatile__("" : : "r"(v) : "memory");
]=])

  # The engine's allocations and frees while memory security is on go through
  # cmake/sqlcipher_engine.c, which keeps a few blocks just freed (already wiped) for the same
  # thread's next allocations of their size, so that their pages are not locked again each
  # time. See tovrel_engine_malloc there.
  tovrel_patch_text(engine "kept blocks: allocation"
    [=[  void *ptr = default_mem_methods.xMalloc(n);]=]
    [=[  void *ptr = tovrel_engine_malloc(n);]=])
  tovrel_patch_text(engine "kept blocks: free"
    [=[  default_mem_methods.xFree(p);
}]=]
    [=[  tovrel_engine_free(p);
}]=])

  # The key derivation of the default settings (PBKDF2 with HMAC-SHA512) runs through
  # tovrel_engine_pbkdf2_sha512 (cmake/sqlcipher_engine.c): the same bytes as OpenSSL's, without
  # its two allocations in each of the 256,000 rounds. The older algorithms keep OpenSSL's.
  tovrel_patch_text(engine "key derivation without allocations"
    [=[      if(!(rc = PKCS5_PBKDF2_HMAC((const char *)pass, pass_sz, salt, salt_sz, workfactor, EVP_sha512(), key_sz, key))) {]=]
    [=[      if(!(rc = tovrel_engine_pbkdf2_sha512(pass, pass_sz, salt, salt_sz, workfactor, key_sz, key))) {]=])

  # The engine's plain mutexes spin a moment before they sleep (glibc's adaptive kind). The
  # lock state of a file is one such mutex for every connection to it, held across the
  # lock calls of the first reader in and the last one out: readers that met it held slept
  # and were woken, two context switches each, for a wait of a few microseconds.
  tovrel_patch_text(engine "adaptive plain mutexes"
    [=[    case SQLITE_MUTEX_FAST: {
      p = sqlite3MallocZero( sizeof(*p) );
      if( p ){
        pthread_mutex_init(&p->mutex, 0);]=]
    [=[    case SQLITE_MUTEX_FAST: {
      p = sqlite3MallocZero( sizeof(*p) );
      if( p ){
        pthread_mutexattr_t adaptiveAttr;
        pthread_mutexattr_init(&adaptiveAttr);
        pthread_mutexattr_settype(&adaptiveAttr, PTHREAD_MUTEX_ADAPTIVE_NP);
        pthread_mutex_init(&p->mutex, &adaptiveAttr);
        pthread_mutexattr_destroy(&adaptiveAttr);]=])

  file(MAKE_DIRECTORY "${out_dir}")
  file(WRITE "${out_dir}/sqlite3_tovrel.c.new" "${engine}")
  file(COPY_FILE "${out_dir}/sqlite3_tovrel.c.new" "${out_dir}/sqlite3_tovrel.c" ONLY_IF_DIFFERENT)
  file(REMOVE "${out_dir}/sqlite3_tovrel.c.new")
endfunction()
