# Rolling portfolios on R's EuStockMarkets: daily log returns of the DAX, SMI,
# CAC and FTSE, 250-day rolling means, and the maximum-mean portfolio of every
# day with no asset above 40%.
library(plomvex)

returns <- diff(log(EuStockMarkets))
width <- 250
n_days <- nrow(returns)

# Rolling means from cumulative sums: row t averages days t - width + 1 .. t.
sums <- apply(returns, 2, cumsum)
means <- (sums - rbind(matrix(0, width, ncol(sums)), sums[seq_len(n_days - width), ])) / width
means[seq_len(width - 1), ] <- NA
rownames(means) <- format(time(returns), nsmall = 4)

weights <- roll_max_mean(means, upper = 0.4)
cat("Rolling 250-day maximum-mean portfolios (upper bound 0.4), last rows:\n")
print(round(tail(weights), 4))
cat(sprintf("\n%d days, %d solved, %d NA rows (window not yet full)\n",
            nrow(weights), sum(complete.cases(weights)),
            sum(!complete.cases(weights))))
