%LARCH_EXAMPLE  Denoise a noisy test image with LARCH_DENOISE and show before and after.
%   LARCH_EXAMPLE makes a 192 x 192 grey test image (flat regions, a ramp
%   and fine stripes), adds Gaussian noise of standard deviation 25, and
%   computes the exact TV_L2 minimiser with LARCH_DENOISE and the
%   8-neighbourhood, at the Lambda it chooses from the noisy image (as
%   LARCH_LAMBDA does). It prints the peak signal-to-noise ratio of the
%   noisy and of the denoised image.
%
%   With a display it shows the clean, the noisy and the denoised image
%   side by side. Without one (octave-cli, or MATLAB started with -nodisplay)
%   it writes the three side by side to larch_example.png in the current
%   folder instead.
%
%   The variables clean, noisy, denoised and lambda stay in the workspace.
%   Try other values of lambda: smaller values smooth more.
%
%   See also LARCH_DENOISE, LARCH_U8, LARCH_LAMBDA, LARCH_NEIGHBORHOOD, LARCH_BUILD.

% The test image: background, a bright square, a dark disc, a ramp and
% stripes one to four pixels wide.
[x, y] = meshgrid(1:192, 1:192);
clean = 70 * ones(192);
clean(30:90, 30:90) = 200;
clean((x - 135) .^ 2 + (y - 60) .^ 2 <= 35 ^ 2) = 30;
clean(120:170, 20:100) = repmat(linspace(40, 230, 81), 51, 1);
for w = 1:4
  band = 110 + 18 * (w - 1) + (0:15);
  stripes = mod(floor((0:59) / w), 2) == 0;
  clean(band, 120 + find(stripes)) = 180;
end
clean = uint8(clean);

% Reproducible noise (uint8() rounds and clips to 0..255).
if exist('OCTAVE_VERSION', 'builtin')
  randn('state', 7);
else
  rng(7);
end
noisy = uint8(double(clean) + 25 * randn(size(clean)));

% Lambda as the tool would choose it for this image: about 1.5 / 25 from the
% rule for the 8-neighbourhood, then refined by SURE (see LARCH_LAMBDA).
started = tic;
[denoised, lambda] = larch_denoise(noisy, 'auto', 8);
seconds = toc(started);

psnr_of = @(u) 10 * log10(255 ^ 2 / mean((double(u(:)) - double(clean(:))) .^ 2));
fprintf('larch_example: %d x %d image, noise sigma 25, lambda %.4g (chosen), 8-neighbourhood\n', ...
        size(clean, 1), size(clean, 2), lambda);
fprintf('  PSNR noisy    %6.2f dB\n', psnr_of(noisy));
fprintf('  PSNR denoised %6.2f dB  (%.2f s, the choice of Lambda included)\n', psnr_of(denoised), seconds);

if exist('OCTAVE_VERSION', 'builtin')
  has_display = have_window_system() && ~isempty(available_graphics_toolkits());
else
  has_display = usejava('desktop');
end
if has_display
  figure('Name', 'larch_example');
  titles = {'clean', sprintf('noisy (%.1f dB)', psnr_of(noisy)), ...
            sprintf('larch\\_denoise (%.1f dB)', psnr_of(denoised))};
  images = {clean, noisy, denoised};
  for k = 1:3
    subplot(1, 3, k);
    imshow(images{k});
    title(titles{k});
  end
else
  gap = uint8(255 * ones(size(clean, 1), 8));
  imwrite([clean, gap, noisy, gap, denoised], 'larch_example.png');
  fprintf('  no display: clean, noisy and denoised written to %s\n', ...
          fullfile(pwd(), 'larch_example.png'));
end
