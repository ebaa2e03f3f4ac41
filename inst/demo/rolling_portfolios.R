# Rolling portfolios on R's EuStockMarkets: daily log returns of the DAX,
# SMI, CAC and FTSE from 1991 to 1998, moments over the last 250 days (about
# a year of trading), and for every day
#   - the maximum-mean portfolio,
#   - the minimum-variance portfolio,
#   - the minimum-variance portfolio that earns at least a target mean,
#   - the maximum mean-variance utility portfolio,
#   - the DAX as a mix of the other three indices (style regression),
# all long only, fully invested, and with no index above 60%. Prints a short
# summary and draws the weights over time into a PNG.
#
#   Rscript inst/demo/rolling_portfolios.R [path of the PNG]
library(plomvex)

started <- proc.time()[["elapsed"]]
png_path <- commandArgs(trailingOnly = TRUE)[1]
if (is.na(png_path)) png_path <- file.path("out", "rolling_weights.png")

returns <- diff(log(EuStockMarkets))
assets <- colnames(returns)
width <- 250
upper <- 0.6
years <- as.numeric(time(returns)) # business time: 260 days a year

moments <- roll_moments(returns, width)
mu <- moments$mu
sigma <- moments$sigma
cross <- roll_crossprod(returns[, c("SMI", "CAC", "FTSE")], returns[, "DAX"],
                        width)

timed <- function(expr) {
  start <- proc.time()[["elapsed"]]
  value <- expr
  attr(value, "seconds") <- proc.time()[["elapsed"]] - start
  value
}

weights <- list()
weights$`maximum mean` <- timed(roll_max_mean(mu, upper = upper))
weights$`minimum variance` <- timed(roll_min_var(sigma, upper = upper))
# The target lies halfway between the mean of the minimum-variance portfolio
# and the largest mean the bounds allow, so every full window can reach it.
low_mean <- rowSums(unclass(mu) * weights$`minimum variance`)
high_mean <- rowSums(unclass(mu) * weights$`maximum mean`)
target <- (low_mean + high_mean) / 2
weights$`minimum variance, mean >= target` <-
  timed(roll_min_var(sigma, mu, target, upper = upper))
lambda <- 25
weights[[sprintf("maximum utility, lambda = %g", lambda)]] <-
  timed(roll_max_utility(mu, sigma, lambda = lambda, upper = upper))
weights$`DAX style: SMI, CAC, FTSE` <- timed(roll_min_rss(cross$xx, cross$xy))

# Summary ------------------------------------------------------------------
full <- complete.cases(unclass(mu))
cat(sprintf(paste0("EuStockMarkets: %d daily log returns of %s, %.2f to %.2f",
                   " (decimal years)\n"),
            nrow(returns), paste(assets, collapse = ", "), min(years),
            max(years)))
cat(sprintf(paste0("%d-day windows: %d days with a full window; the first %d",
                   " rows are NA.\n"),
            width, sum(full), width - 1))
cat(sprintf("Long only, weights sum to 1, none above %.0f%%; utility lambda = %g.\n\n",
            100 * upper, lambda))

in_percent <- function(w) round(100 * w[match(assets, names(w))], 1)
table <- t(vapply(weights, function(w) {
  w <- unclass(w)
  solved <- complete.cases(w)
  c(in_percent(colMeans(w[solved, , drop = FALSE])), sum(solved),
    round(attr(w, "seconds"), 2))
}, numeric(length(assets) + 2)))
colnames(table) <- c(assets, "days solved", "seconds")
cat("Average weight over the solved days, in % ('-': not in the problem):\n")
print(table, na.print = "-")

last <- nrow(returns)
cat(sprintf("\nWeights on the last day (%.2f), in %%:\n", years[last]))
last_day <- t(vapply(weights, function(w) in_percent(unclass(w)[last, ]),
                     numeric(length(assets))))
colnames(last_day) <- assets
print(last_day, na.print = "-")

# Picture ------------------------------------------------------------------
# One panel per portfolio: the weights of each day stacked from 0 to 1, one
# colour per index, years on the axis.
colours <- c(DAX = "#1b9e77", SMI = "#d95f02", CAC = "#7570b3",
             FTSE = "#e7298a")
stacked_weights <- function(w, years, main) {
  w <- unclass(w)
  keep <- complete.cases(w)
  x <- years[keep]
  w <- pmax(w[keep, , drop = FALSE], 0)
  plot(NA, xlim = range(years), ylim = c(0, 1), xaxs = "i", yaxs = "i",
       xlab = "", ylab = "weight", main = main, las = 1)
  top <- rep(0, length(x))
  for (asset in colnames(w)) {
    bottom <- top
    top <- bottom + w[, asset]
    polygon(c(x, rev(x)), c(top, rev(bottom)), col = colours[[asset]],
            border = NA)
  }
  text(mean(years[c(1, width)]), 0.5,
       sprintf("first %d-day\nwindow", width), col = "grey40")
}

if (!capabilities("png")) stop("this R cannot write PNG files")
dir.create(dirname(png_path), showWarnings = FALSE, recursive = TRUE)
if (capabilities("cairo")) {
  png(png_path, width = 1000, height = 1400, res = 110, type = "cairo")
} else {
  png(png_path, width = 1000, height = 1400, res = 110)
}
layout(matrix(seq_len(length(weights) + 1L)),
       heights = c(0.35, rep(1, length(weights))))
par(mar = c(0, 0, 0, 0))
plot.new()
legend("center", legend = assets, fill = colours[assets], horiz = TRUE,
       bty = "n", title = sprintf(paste(
         "Rolling %d-day portfolios of EuStockMarkets: weight of each index",
         "(long only, at most %.0f%% each)"), width, 100 * upper))
par(mar = c(2.5, 4.5, 2, 1))
for (name in names(weights)) stacked_weights(weights[[name]], years, name)
invisible(dev.off())

cat(sprintf("\nPicture of the weights over time: %s\n",
            normalizePath(png_path)))
cat(sprintf("Done in %.1f seconds.\n", proc.time()[["elapsed"]] - started))
