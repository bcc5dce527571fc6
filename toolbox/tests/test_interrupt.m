function test_interrupt()
% SIGINT during a long call: a child Octave stops the call well before it
% would have ended, without a word of its own (Octave answers its interrupt,
% and runs the script's cleanup), and the cleanup solves again in the same
% process, through a plug-in and through larch_run. The time the whole call
% takes is measured here, in this process, with the child's environment.
sixteen = 'f = uint16(mod((1:1200)'' * (1:1200) * 7919, 65536));';
planes = ['f = uint16(mod((1:800)'' * (1:800) * 7919, 65536)); ' ...
          'f = cat(3, f, f'', flipud(f));'];
noisy = ['randn(''state'', 1); [x, y] = meshgrid(1:2048); ' ...
         'f = uint8(128 + 60 * sin(x / 40) + 20 * randn(2048));'];
% what is stopped, the image, the call, LARCH_THREADS for both processes
cases = {'a plug-in',                 sixteen, 'y = larch_u16(f, 1e-4, larch_neighborhood(4));', ''
         'larch_denoise''s solve',    sixteen, 'y = larch_denoise(f, 1e-4, 4);',                 ''
         'planes side by side',       planes,  'y = larch_denoise(f, 1e-4, 4);',                 ''
         'the automatic Lambda',      noisy,   'y = larch_lambda(f, 8);',                        '1'};
before = getenv('LARCH_THREADS');
restore = onCleanup(@() setenv('LARCH_THREADS', before));
for k = 1:rows(cases)
  [what, image, call, threads] = cases{k, :};
  setenv('LARCH_THREADS', threads);
  interrupt(what, image, call);
end
end

function interrupt(what, image, call)
work = tempname();
mkdir(work);
cleanup = onCleanup(@() remove(work));
eval(image);
started = tic();
evalc(call);
whole = toc(started);

script = fullfile(work, 'child.m');
fid = fopen(script, 'w');
fprintf(fid, '%s\n', ...
  sprintf('addpath(''%s'');', getenv('LARCH_TOOLBOX_DIR')), ...
  sprintf('work = ''%s'';', work), ...
  image, ...
  'fclose(fopen(fullfile(work, ''ready''), ''w''));', ...
  'unwind_protect', ...
  ['  evalc(''' strrep(call, '''', '''''') ''');'], ...
  '  fclose(fopen(fullfile(work, ''finished''), ''w''));', ...
  'unwind_protect_cleanup', ...
  '  ended = time();', ...
  '  evalc(''u = larch_u8(uint8([1 5; 3 2]), 0.5, larch_neighborhood(4));'');', ...
  '  v = larch_denoise(uint8([1 5; 3 2]), 0.5, 4);', ...
  '  save(''-text'', fullfile(work, ''after.txt''), ''ended'', ''u'', ''v'');', ...
  'end_unwind_protect');
fclose(fid);
% The signal goes 0.2 s into the call; the moment it is sent is kept.
command = sprintf(['OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 "%s" --no-history --no-init-file ' ...
                   '--quiet "%s" > "%s/console.txt" 2>&1 & child=$!; ' ...
                   'while [ ! -e "%s/ready" ] && kill -0 $child 2>/dev/null; ' ...
                   'do sleep 0.02; done; ' ...
                   'sleep 0.2; date +%%s.%%N > "%s/sent"; kill -INT $child; wait $child'], ...
                  getenv('LARCH_OCTAVE_CLI'), script, work, work, work);
system(command);
console = fileread(fullfile(work, 'console.txt'));
assert(~exist(fullfile(work, 'finished'), 'file'), '%s: the call ran to its end:\n%s', what, console);
assert(exist(fullfile(work, 'after.txt'), 'file') == 2, '%s: no cleanup ran:\n%s', what, console);
% No "Run-time ERROR", no error of larch_run's, no complaint of a missing
% output: nothing of the plug-ins'.
assert(isempty(strfind(console, 'ERROR')) && isempty(strfind(console, 'undefined')) ...
       && isempty(strfind(console, 'larch')), '%s: the child printed:\n%s', what, console);
after = load(fullfile(work, 'after.txt'));
expected = lt_minimiser([1 5; 3 2], 0.5, larch_neighborhood(4));
assert(isequal(double(after.u), expected) && isequal(double(after.v), expected), ...
       '%s: the calls after the interrupt went wrong', what);
sent = str2double(fileread(fullfile(work, 'sent')));
assert(after.ended - sent < whole / 2, '%s: stopped %g s after the signal; the call takes %g s', ...
       what, after.ended - sent, whole);
end

function remove(folder)
confirm_recursive_rmdir(false, 'local');
rmdir(folder, 's');
end
